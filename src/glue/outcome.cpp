/*
 * Maps what the core returned onto Python: raise_for_status sets the exception for a status other
 * than demangled, and new_str turns output text into a str. A symbol that is not one, or a syntax,
 * recursion or size error, becomes the DemangleError class passed in. A refused buffer becomes
 * MemoryError only when the heap refused. Anything else becomes the internal-failure exception.
 */
#include "outcome.hpp"

#include "conversions.hpp"
#include "internal_failure.hpp"

namespace tolvimer::python {

std::string demangle_error_message(DemangleStatus status, std::string_view symbol) {
    std::string message(describe(status));
    // For example, invalid_syntax on "_Rx" appends " while demangling: " and then "_Rx";
    // not_a_symbol only puts ": " before the symbol.
    message += status == DemangleStatus::not_a_symbol ? std::string_view(": ") : " while demangling: ";
    message += symbol;
    return message;
}

void raise_for_status(PyObject* demangle_error, DemangleStatus status, std::string_view symbol, bool heap_refused) {
    switch (status) {
        case DemangleStatus::demangled:
            // The caller asked for an error on success.
            set_internal_failure("an exception was asked for a symbol that demangled");
            return;
        case DemangleStatus::not_a_symbol:
        case DemangleStatus::invalid_syntax:
        case DemangleStatus::recursion_limit:
        case DemangleStatus::size_limit:
            raise_exception(demangle_error, demangle_error_message(status, symbol));
            return;
        case DemangleStatus::out_of_memory:
            if (heap_refused) {
                PyErr_NoMemory();
            } else {
                set_internal_failure("the output buffer refused a piece without running out of memory");
            }
            return;
        case DemangleStatus::internal_fault:
            set_internal_failure("a renderer reported success after its output was refused");
            return;
    }
    // Each case returns, so this is reached only when the status holds a value outside the listed
    // enumerators.
    set_internal_failure("the core returned an unknown status");
}

PyObject* new_str(std::string_view text) noexcept {
    PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    // A failed decode is reported as a fault of the module: the pending UnicodeDecodeError is
    // printed and then replaced.
    if (result == nullptr) set_python_api_call_failure();
    return result;
}

}  // namespace tolvimer::python
