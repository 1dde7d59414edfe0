// The one place that includes the CPython headers. The module is built
// against the stable ABI: Py_LIMITED_API is defined by the build for every
// source of the extension, so only stable-ABI declarations are visible.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
