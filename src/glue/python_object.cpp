#include "python_object.hpp"

#include "internal_failure.hpp"

namespace tolvimer::python {

InternedName name_attribute("__name__");

PyObject* InternedName::get() noexcept {
    if (PyObject* name = object_.get()) return name;
    PyObject* created = PyUnicode_InternFromString(text_);
    if (created == nullptr) {
        set_python_api_call_failure();
        return nullptr;
    }
    return object_.fill(created);
}

PyObject* new_module(PyModuleDef& definition) noexcept {
    // API version 3 of the module-creation call, as the stable ABI asks.
    PyRef module(PyModule_Create2(&definition, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return nullptr;
#endif
    return module.release();
}

}  // namespace tolvimer::python
