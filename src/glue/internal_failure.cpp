/*
 * Turns faults of the module into a Python exception whose type derives from BaseException and is
 * created on first use in a process-wide cell. Each public entry ends in set_failure, which builds
 * an instance from the text, attaches an optional cause and sets it as the current exception.
 * set_internal_failure keeps a pending Python error as that cause, set_python_api_call_failure
 * prints it instead, and raise_for_current_exception maps the C++ exception being handled.
 */
#include "internal_failure.hpp"

#include <new>
#include <string>

#include "python_object.hpp"

namespace tolvimer::python {
namespace {

constexpr const char* INTERNAL_FAILURE_NAME = "tolvimer.InternalFailure";
constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when tolvimer meets a fault of its own. It derives from "
    "BaseException so that ordinary handlers do not swallow it.";
constexpr std::string_view GENERIC_FAILURE_TEXT = "internal failure in tolvimer";
constexpr std::string_view API_CALL_FAILURE_TEXT = "Python API call failed";

// Created on first use, never placed in the module, never freed.
ObjectCell internal_failure_type;

PyObject* get_internal_failure_type() noexcept {
    // Once the cell is filled, later calls return the stored type without creating another.
    if (PyObject* type = internal_failure_type.get()) return type;
    PyObject* created =
        PyErr_NewExceptionWithDoc(INTERNAL_FAILURE_NAME, INTERNAL_FAILURE_DOC, PyExc_BaseException, nullptr);
    // When another thread filled the cell first, fill releases `created` and returns the stored
    // type. A null from creation makes the caller give up.
    return created == nullptr ? nullptr : internal_failure_type.fill(created);
}

[[noreturn]] void give_up() noexcept {
    Py_FatalError("tolvimer: could not raise its internal-failure exception");
}

// Sets the exception with `text`, and `cause` (may be null) as its cause.
void set_failure(std::string_view text, PyRef cause) noexcept {
    PyObject* type = get_internal_failure_type();
    if (type == nullptr) give_up();
    // Built from data and size, so the text need not end in a NUL.
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) give_up();
    // The instance is made here, not by PyErr_SetString, so that a cause can be attached before it
    // is set.
    PyRef instance(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
    if (!instance) give_up();
    // PyException_SetCause steals its reference, hence release().
    if (cause) PyException_SetCause(instance.get(), cause.release());
    PyErr_SetObject(type, instance.get());
}

}  // namespace

void set_internal_failure(std::string_view message) noexcept {
    PyRef cause;
    if (PyErr_Occurred() != nullptr) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        // Fetching clears the indicator, so the new exception is not set over a pending one;
        // normalising turns `value` into an exception instance.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        // The traceback goes onto the cause itself because the separate traceback reference is
        // dropped next.
        if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        cause.reset(value);
    }
    set_failure(message.empty() ? GENERIC_FAILURE_TEXT : message, std::move(cause));
}

void set_python_api_call_failure() noexcept {
    // PyErr_Print also clears the error, so nothing remains to chain and the cause is left empty.
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    set_failure(API_CALL_FAILURE_TEXT, PyRef());
}

void raise_for_current_exception() noexcept {
    try {
        // Rethrows the exception being handled; outside a catch block this calls std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        set_internal_failure(std::string_view());
    }
}

}  // namespace tolvimer::python
