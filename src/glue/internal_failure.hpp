// Faults of the module itself: broken invariants, and the interpreter
// refusing to create a str that the module builds.
//
// The glue has one error protocol. A function that meets a failure sets the
// interpreter's error indicator and returns failure (null, false or -1) to
// its caller, which returns in turn: a Python error as the interpreter set
// it, a fault of the module as the internal-failure exception set here. The
// only C++ exception is std::bad_alloc, translated once, at the boundary of
// each entry point, into MemoryError.
#pragma once

#include <string_view>

#include "python_api.hpp"

namespace tolvimer::python {

// Sets the internal-failure exception (a type derived from BaseException, so
// that ordinary handlers do not swallow it) with `message`, an empty one
// standing for the generic text. A Python error still pending is kept as
// the new exception's __cause__. Ends the process if even that cannot be
// done.
void set_internal_failure(std::string_view message) noexcept;

// The same when the interpreter failed a call that should not fail: its
// pending error is printed, and the message is the fixed one for a failed
// API call.
void set_python_api_call_failure() noexcept;

// For use inside a catch block at an entry point: std::bad_alloc becomes
// MemoryError, anything else the internal-failure exception with the
// generic text.
void raise_for_current_exception() noexcept;

}  // namespace tolvimer::python
