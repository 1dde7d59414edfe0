// The start of the type object's memory layout, up to tp_descr_get.
//
// Under the stable ABI the type object is opaque, and PyType_GetSlot only
// answers for static (non-heap) types from CPython 3.10 on. On 3.9 the
// descriptor get function of a static type is therefore read at its fixed
// offset. The layout of this prefix is the same in every CPython 3 release
// without Py_TRACE_REFS (which is not ABI-compatible anyway); the build
// checks it against the full headers in type_layout_check.cpp.
#pragma once

#include <cstddef>

#include "python_api.hpp"

namespace tolvimer::python {

struct TypeObjectPrefix {
    // PyObject_VAR_HEAD
    Py_ssize_t ob_refcnt;
    void* ob_type;
    Py_ssize_t ob_size;

    const char* tp_name;
    Py_ssize_t tp_basicsize;
    Py_ssize_t tp_itemsize;
    void (*tp_dealloc)();
    Py_ssize_t tp_vectorcall_offset;
    void (*tp_getattr)();
    void (*tp_setattr)();
    void* tp_as_async;
    void (*tp_repr)();
    void* tp_as_number;
    void* tp_as_sequence;
    void* tp_as_mapping;
    void (*tp_hash)();
    void (*tp_call)();
    void (*tp_str)();
    void (*tp_getattro)();
    void (*tp_setattro)();
    void* tp_as_buffer;
    unsigned long tp_flags;
    const char* tp_doc;
    void (*tp_traverse)();
    void (*tp_clear)();
    void (*tp_richcompare)();
    Py_ssize_t tp_weaklistoffset;
    void (*tp_iter)();
    void (*tp_iternext)();
    void* tp_methods;
    void* tp_members;
    void* tp_getset;
    void* tp_base;
    void* tp_dict;
    descrgetfunc tp_descr_get;
};

inline constexpr std::size_t TP_DESCR_GET_OFFSET = offsetof(TypeObjectPrefix, tp_descr_get);

}  // namespace tolvimer::python
