// demangle_many, the batch call of tolvimer_tools._scan: a whole list of names
// demangled in one call (see batch.cpp and tolvimer_tools/_batch.py).
#pragma once

#include "python_api.hpp"

namespace tolvimer::scan {

// demangle_many(names, include_hash, errors, threads, automatic, /) -> list
//
// `names` is any iterable of str; `include_hash` and `automatic` are bools;
// `errors` is "keep", "none" or "raise"; `threads` (at least 1) is the most
// threads that demangle at once, the calling one included. With `automatic`
// true, `threads` is the number of cores to use for a long list, and a short
// list is demangled by the calling thread alone.
PyObject* demangle_many(PyObject* self, PyObject* args) noexcept;

}  // namespace tolvimer::scan
