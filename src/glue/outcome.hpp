// From the core's outcome to Python: the result str, or the exception that
// both extension modules raise for a symbol that did not demangle.
#pragma once

#include <string>
#include <string_view>

#include "python_api.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer::python {

// What the core says of the outcome, a separator and the symbol as it was
// passed: "not a valid Rust mangled symbol: X", "invalid syntax while
// demangling: X". For a status that is not_a_symbol or one of the errors.
std::string demangle_error_message(DemangleStatus status, std::string_view symbol);

// Whether a status is one that DemangleError reports (the text is not a Rust
// symbol, or its rendering met an error), as opposed to a success or a fault.
constexpr bool is_demangle_error(DemangleStatus status) noexcept {
    return status == DemangleStatus::not_a_symbol || status == DemangleStatus::invalid_syntax ||
           status == DemangleStatus::recursion_limit || status == DemangleStatus::size_limit;
}

// Sets the exception for a call of the core on `symbol` that did not end in
// `demangled`:
//   - not_a_symbol and the three errors: `demangle_error` (the DemangleError
//     class) with demangle_error_message;
//   - out_of_memory: MemoryError when `heap_refused` (the buffer ran out of
//     memory), otherwise the internal-failure exception, since a buffer
//     refused a piece it should have taken;
//   - internal_fault: the internal-failure exception.
// Every fault is reported the same way, whichever module meets it.
void raise_for_status(PyObject* demangle_error, DemangleStatus status, std::string_view symbol, bool heap_refused);

// A new str decoded from the UTF-8 `text` that the core wrote; null, with the
// internal-failure exception set, when the interpreter refuses.
PyObject* new_str(std::string_view text) noexcept;

}  // namespace tolvimer::python
