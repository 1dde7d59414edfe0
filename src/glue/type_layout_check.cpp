// Compiled against the full (non-limited) CPython headers, never linked:
// fails the build if the fixed offset of tp_descr_get that the module uses
// on CPython 3.9 does not match the real type object.
#ifdef Py_LIMITED_API
#error "type_layout_check.cpp must see the full CPython headers"
#endif

#include "type_layout.hpp"

static_assert(offsetof(PyTypeObject, tp_descr_get) == tolvimer::python::TP_DESCR_GET_OFFSET,
              "tp_descr_get is not at the offset the module reads it from");
static_assert(sizeof(PyTypeObject::tp_descr_get) == sizeof(descrgetfunc), "tp_descr_get has an unexpected size");
