#include "python_object.hpp"

#include "internal_failure.hpp"

namespace tolvimer::python {

InternedName name_attribute("__name__");

PyObject* InternedName::get() noexcept {
    if (object_ == nullptr) {
        PyObject* created = PyUnicode_InternFromString(text_);
        if (created == nullptr) {
            set_python_api_call_failure();
            return nullptr;
        }
        // Another caller may have filled the cell meanwhile; keep the first.
        if (object_ == nullptr) {
            object_ = created;
        } else {
            Py_DECREF(created);
        }
    }
    return object_;
}

}  // namespace tolvimer::python
