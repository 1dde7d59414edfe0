/*
 * Converts InternalFailure, which the module throws, into a Python exception of its own type
 * derived from BaseException. fail_python_api_call throws it. At a boundary,
 * raise_for_current_exception dispatches on the C++ exception and reaches raise_internal_failure.
 * That function first handles a pending Python error, then chooses the text, creates the type on
 * first use and sets a new instance. The type is kept in a plain global that is never freed.
 */
#include "internal_failure.hpp"

#include <exception>
#include <new>

#include "python_object.hpp"

namespace tolvimer::python {
namespace {

constexpr const char* INTERNAL_FAILURE_NAME = "tolvimer.InternalFailure";
constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when tolvimer meets a fault of its own. It derives from "
    "BaseException so that ordinary handlers do not swallow it.";
constexpr const char* GENERIC_FAILURE_TEXT = "internal failure in tolvimer";
constexpr const char* API_CALL_FAILURE_TEXT = "Python API call failed";

// Created on first use, never placed in the module, never freed.
PyObject* internal_failure_type = nullptr;

PyObject* get_internal_failure_type() noexcept {
    // A failed creation leaves the pointer null, so the next call tries again.
    if (internal_failure_type == nullptr) {
        internal_failure_type =
            PyErr_NewExceptionWithDoc(INTERNAL_FAILURE_NAME, INTERNAL_FAILURE_DOC, PyExc_BaseException, nullptr);
    }
    return internal_failure_type;
}

[[noreturn]] void give_up() noexcept {
    Py_FatalError("tolvimer: could not raise its internal-failure exception");
}

}  // namespace

void fail_python_api_call() {
    throw InternalFailure::python_api_call();
}

void raise_internal_failure(const InternalFailure& failure) noexcept {
    PyRef cause;
    if (PyErr_Occurred() != nullptr) {
        if (failure.is_python_api_call()) {
            // Printing clears the pending error, so a failed API call never gets a __cause__.
            PyErr_Print();
        } else {
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            // Fetching clears the indicator and normalising makes `value` an instance that can
            // serve as the cause.
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
            Py_XDECREF(type);
            Py_XDECREF(traceback);
            cause.reset(value);
        }
    }

    // The API-call flag is checked first; otherwise an empty message gives the generic text. c_str
    // stays valid while `failure` lives, which covers this function.
    const char* text = failure.is_python_api_call() ? API_CALL_FAILURE_TEXT
                       : failure.message().empty()  ? GENERIC_FAILURE_TEXT
                                                    : failure.message().c_str();
    PyObject* type = get_internal_failure_type();
    // Giving up ends the process, since no Python exception could report the fault.
    if (type == nullptr) give_up();
    PyRef message(PyUnicode_FromString(text));
    if (!message) give_up();
    PyRef instance(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
    if (!instance) give_up();
    // PyException_SetCause steals the reference, hence release().
    if (cause) PyException_SetCause(instance.get(), cause.release());
    PyErr_SetObject(type, instance.get());
}

void raise_for_current_exception() noexcept {
    try {
        throw;
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        // An unknown exception type carries no text, so the empty message selects the generic one.
        raise_internal_failure(InternalFailure(std::string()));
    }
}

}  // namespace tolvimer::python
