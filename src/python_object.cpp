#include "python_object.hpp"

#include "internal_failure.hpp"

namespace tolvimer::python {

InternedName name_attribute("__name__");

PyObject* InternedName::get() {
    if (object_ == nullptr) {
        PyObject* created = PyUnicode_InternFromString(text_);
        if (created == nullptr) fail_python_api_call();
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
