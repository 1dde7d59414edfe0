// Faults of the module itself: broken invariants and the interpreter refusing
// to create a str that the module builds. They are thrown as InternalFailure
// inside the module and turned into a Python exception of a dedicated type
// (derived from BaseException) at the boundary of PyInit_tolvimer and of
// demangle, so that nothing unwinds into the interpreter.
#pragma once

#include <string>
#include <utility>

#include "python_api.hpp"

namespace tolvimer::python {

class InternalFailure {
public:
    // A failure described by `message`; an empty message stands for the
    // generic text.
    explicit InternalFailure(std::string message) noexcept : message_(std::move(message)) {}

    // The interpreter failed a call that should not fail; its pending error
    // is printed when the failure is raised.
    static InternalFailure python_api_call() noexcept {
        InternalFailure failure{std::string()};
        failure.python_api_call_ = true;
        return failure;
    }

    const std::string& message() const noexcept { return message_; }
    bool is_python_api_call() const noexcept { return python_api_call_; }

private:
    std::string message_;
    bool python_api_call_ = false;
};

// Throws InternalFailure::python_api_call().
[[noreturn]] void fail_python_api_call();

// Sets the internal-failure exception for `failure` as the interpreter's
// current exception. A Python error still pending is printed first (for a
// failed API call) or kept as the new exception's __cause__. Ends the
// process if even that cannot be done.
void raise_internal_failure(const InternalFailure& failure) noexcept;

// For use inside a catch block at a boundary: converts the C++ exception
// being handled into a Python exception. std::bad_alloc becomes MemoryError,
// InternalFailure the internal-failure exception, and anything else the
// internal-failure exception with the generic text.
void raise_for_current_exception() noexcept;

}  // namespace tolvimer::python
