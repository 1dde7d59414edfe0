// The one place that includes the CPython headers. The module is built
// against the stable ABI: Py_LIMITED_API is defined by the build for every
// source of the extension, so only stable-ABI declarations are visible.
// A free-threaded CPython (Py_GIL_DISABLED, defined by its headers) has no
// stable ABI: there the build defines no Py_LIMITED_API, and the code that
// needs the full API for the free-threaded build sits under
// `#ifdef Py_GIL_DISABLED`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
