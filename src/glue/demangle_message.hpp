// The message of a DemangleError, shared by tolvimer.demangle and
// tolvimer_tools.demangle_many, which raise the same errors.
#pragma once

#include <string>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer::python {

// What the core says of the outcome, a separator and the symbol as it was
// passed: "not a valid Rust mangled symbol: X", "invalid syntax while
// demangling: X". For a status that is not_a_symbol or one of the errors.
inline std::string demangle_error_message(DemangleStatus status, std::string_view symbol) {
    std::string message(describe(status));
    message += status == DemangleStatus::not_a_symbol ? std::string_view(": ") : " while demangling: ";
    message += symbol;
    return message;
}

}  // namespace tolvimer::python
