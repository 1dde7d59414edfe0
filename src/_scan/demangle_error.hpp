// The DemangleError class of the module `tolvimer`, which this module raises
// too: taken once, when this module is initialised, and kept for the life of
// the process, so that neither a replaced attribute nor a module removed from
// sys.modules changes what a call raises.
#pragma once

#include "python_api.hpp"

namespace tolvimer::scan {

// Imports `tolvimer` and keeps its DemangleError; false with the error
// pending. Called by the module's initialisation only.
bool load_demangle_error() noexcept;

// The class kept by load_demangle_error (borrowed, never null once the
// module is initialised).
PyObject* demangle_error() noexcept;

}  // namespace tolvimer::scan
