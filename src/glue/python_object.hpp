// Small helpers for holding Python objects from C++: an owning reference and
// lazily interned attribute names.
#pragma once

#include <atomic>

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

// A process-wide cell holding one strong reference, filled once and then
// never replaced or freed. Instances are constant-initialised statics. Safe
// without a global lock: threads that race to fill it each create their
// object, the first one stored wins and the others are released.
class ObjectCell {
public:
    constexpr ObjectCell() noexcept = default;
    ObjectCell(const ObjectCell&) = delete;
    ObjectCell& operator=(const ObjectCell&) = delete;

    // The object held (borrowed), or null while the cell is empty.
    PyObject* get() const noexcept { return object_.load(std::memory_order_acquire); }

    // Stores `created` (a new reference, not null) if the cell is empty and
    // returns the object the cell then holds (borrowed): `created`, or the
    // one stored first, in which case `created` is released.
    PyObject* fill(PyObject* created) noexcept {
        PyObject* expected = nullptr;
        if (object_.compare_exchange_strong(expected, created, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return created;
        }
        Py_DECREF(created);
        return expected;
    }

private:
    std::atomic<PyObject*> object_{nullptr};
};

// A module created from `definition` (single-phase initialisation, the
// module-creation API version of the stable ABI), declared on a
// free-threaded CPython to need no GIL: every piece of state of this
// project is safe without it. Its functions (m_methods) are shared between
// threads (share_between_threads). Null with the error pending.
PyObject* new_module(PyModuleDef& definition) noexcept;

// On a free-threaded CPython (3.14 or later), lets threads use `object`, a
// function of a module that every call goes through, without writing to its
// reference count: the interpreter then passes it around uncounted, so that
// threads calling it at once do not fight over the cache line that holds the
// count. The object is then freed by the garbage collector only. Does
// nothing elsewhere.
void share_between_threads(PyObject* object) noexcept;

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
    ObjectCell object_;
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
