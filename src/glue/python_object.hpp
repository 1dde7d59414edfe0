// Small helpers for holding Python objects from C++: an owning reference and
// lazily interned attribute names.
#pragma once

#include "python_api.hpp"

namespace tolvimer::python {

// Owns one strong reference (or none) and releases it on destruction.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference; `object` may be null.
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    // Takes a new reference to a borrowed object.
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    PyObject* object_ = nullptr;
};

// An interned attribute name, created on first use and kept for the life of
// the process. Instances are constant-initialised statics.
class InternedName {
public:
    constexpr explicit InternedName(const char* text) noexcept : text_(text) {}
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;

    // A borrowed reference to the name; null, with the internal-failure
    // exception set, when the interpreter cannot create the str. The
    // module's initialisation creates every name it uses (see
    // intern_argument_names), so that on the call path this never fails.
    PyObject* get() noexcept;

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

// Attribute names that more than one part of the module reads.
extern InternedName name_attribute;  // "__name__"

// True when `object` is a str or an instance of a subclass of str. An exact
// str is known by its type without a call into the interpreter.
inline bool is_str(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyUnicode_Type || (PyType_GetFlags(type) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

inline PyObject* as_object(PyTypeObject* type) noexcept {
    return reinterpret_cast<PyObject*>(type);
}

}  // namespace tolvimer::python
