// The extension module `tolvimer`: its initialisation and the call path of
// demangle(symbol, *, include_hash=False).
#include <new>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "internal_failure.hpp"
#include "outcome.hpp"
#include "python_object.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer::python {
namespace {

constexpr const char* DEMANGLE_ERROR_NAME = "tolvimer.DemangleError";
constexpr const char* DEMANGLE_ERROR_DOC = "Raised when a symbol cannot be demangled.";

// Bytes of output kept inline before the buffer moves to the heap; most
// demangled names fit.
constexpr std::size_t INLINE_OUTPUT_BYTES = 512;

InternedName all_attribute("__all__");

// Process-wide cells: filled once, never replaced or freed.
ObjectCell module_cell;
ObjectCell demangle_error_cell;

PyObject* demangle_function(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

PyMethodDef demangle_definition = {
    "demangle",
    // A keyword-taking function is stored as a PyCFunction; the detour
    // through a function pointer without parameters keeps the cast quiet.
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(demangle_function)),
    METH_VARARGS | METH_KEYWORDS,
    "demangle(symbol, *, include_hash=False)\n--\n\n",
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tolvimer",  // m_name
    "",          // m_doc
    0,           // m_size
    nullptr,     // m_methods: demangle is added by the initialisation
    nullptr,     // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

// The DemangleError class, created on first need; null, with the
// internal-failure exception set, when the interpreter refuses.
PyObject* demangle_error() noexcept {
    if (PyObject* error_class = demangle_error_cell.get()) return error_class;
    PyObject* created = PyErr_NewExceptionWithDoc(DEMANGLE_ERROR_NAME, DEMANGLE_ERROR_DOC, PyExc_ValueError, nullptr);
    if (created == nullptr) {
        set_internal_failure("Failed to initialize new exception type.");
        return nullptr;
    }
    return demangle_error_cell.fill(created);
}

// Appends `name` to the module's __all__ (creating the list when missing)
// and sets the attribute. Returns false with the error pending.
bool add_to_module(PyObject* module, PyObject* name, PyObject* object) {
    PyObject* all_name = all_attribute.get();
    if (all_name == nullptr) return false;
    PyRef all(PyObject_GetAttr(module, all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all.reset(PyList_New(0));
        if (!all) return false;
        if (PyObject_SetAttr(module, all_name, all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
        return false;
    }
    if (PyList_Append(all.get(), name) < 0) {
        set_internal_failure("could not append __name__ to __all__");
        return false;
    }
    return PyObject_SetAttr(module, name, object) == 0;
}

// Fills a freshly created module. Returns false with the error pending.
bool fill_module(PyObject* module) {
    if (!intern_argument_names() || name_attribute.get() == nullptr) return false;
    PyObject* error_class = demangle_error();
    if (error_class == nullptr) return false;
    const PyRef error_name(PyUnicode_FromString("DemangleError"));
    if (!error_name) {
        set_python_api_call_failure();
        return false;
    }
    if (!add_to_module(module, error_name.get(), error_class)) return false;

    const PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    const PyRef function(PyCMethod_New(&demangle_definition, module, module_name.get(), nullptr));
    if (!function) return false;
    share_between_threads(function.get());
    const PyRef function_name(PyObject_GetAttr(function.get(), name_attribute.get()));
    if (!function_name) return false;
    if (!is_str(function_name.get())) {
        PyErr_SetString(PyExc_TypeError, "__name__ of the function object is not a str");
        return false;
    }
    return add_to_module(module, function_name.get(), function.get());
}

void raise_second_initialisation() {
    PyErr_SetString(PyExc_ImportError, "tolvimer may be initialised only once per interpreter process");
}

PyObject* initialize_module() {
    if (module_cell.get() != nullptr) {
        raise_second_initialisation();
        return nullptr;
    }
    PyRef module(new_module(module_definition));
    if (!module) return nullptr;
    if (!fill_module(module.get())) return nullptr;
    // Two initialisations that ran at once: the one stored first wins.
    if (module_cell.fill(PyRef::borrow(module.get()).release()) != module.get()) {
        raise_second_initialisation();
        return nullptr;
    }
    return module.release();
}

PyObject* demangle(std::string_view symbol, bool include_hash) {
    GrowableBuffer<INLINE_OUTPUT_BYTES> output(/*alternate_form=*/!include_hash);
    const DemangleStatus status = tolvimer::demangle(symbol, output).status;
    if (status != DemangleStatus::demangled) {
        if (PyObject* error_class = demangle_error())
            raise_for_status(error_class, status, symbol, output.out_of_memory());
        return nullptr;
    }
    // The str is decoded straight from the output buffer.
    return new_str(output.view());
}

PyObject* demangle_function(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
    try {
        DemangleArguments arguments;
        if (!parse_demangle_arguments(args, kwargs, arguments)) return nullptr;
        return demangle(arguments.symbol, arguments.include_hash);
    } catch (...) {
        raise_for_current_exception();
        return nullptr;
    }
}

}  // namespace
}  // namespace tolvimer::python

PyMODINIT_FUNC PyInit_tolvimer(void) {
    try {
        return tolvimer::python::initialize_module();
    } catch (...) {
        tolvimer::python::raise_for_current_exception();
        return nullptr;
    }
}
