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

void share_between_threads(PyObject* object) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    // 0 when the object is not tracked by the garbage collector, or already
    // shared: nothing to do either way.
    (void)PyUnstable_Object_EnableDeferredRefcount(object);
#else
    (void)object;
#endif
}

PyObject* new_module(PyModuleDef& definition) noexcept {
    // API version 3 of the module-creation call, as the stable ABI asks.
    PyRef module(PyModule_Create2(&definition, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return nullptr;
    for (const PyMethodDef* method = definition.m_methods; method != nullptr && method->ml_name != nullptr; ++method) {
        const PyRef function(PyObject_GetAttrString(module.get(), method->ml_name));
        if (!function) return nullptr;
        share_between_threads(function.get());
    }
#endif
    return module.release();
}

}  // namespace tolvimer::python
