// The floor of the benchmark: a function that does nothing but return its
// first positional argument, with the calling convention of
// tolvimer.demangle (positional tuple plus keyword dictionary) in a module
// built against the same stable ABI. Timing it from Python gives the cost of
// the call itself, which no implementation of demangle can go below.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* identity(PyObject* /*self*/, PyObject* args, PyObject* /*kwargs*/) noexcept {
    PyObject* first = PyTuple_GetItem(args, 0);
    Py_XINCREF(first);
    return first;
}

PyMethodDef methods[] = {
    {"identity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(identity)),
     METH_VARARGS | METH_KEYWORDS, "identity(symbol, *, include_hash=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tolvimer_bench_floor", "", 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tolvimer_bench_floor(void) {
    return PyModule_Create2(&module_definition, PYTHON_ABI_VERSION);
}
