// The floors of the benchmark, in a module built against the same stable ABI
// as tolvimer and with the calling convention of tolvimer.demangle
// (positional tuple plus keyword dictionary):
//
// - identity does nothing but return its first positional argument: the
//   cost of the call itself, which no implementation of demangle can go
//   below;
// - round_trip matches its arguments as demangle does
//   (symbol, *, include_hash=False), converts the str to UTF-8 and builds a
//   str back from those bytes: the least any demangler must do, since it
//   reads the symbol's text and returns a new str.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The parameter names, interned: a call written with keywords passes these
// very objects, which an identity test recognises (as demangle does).
PyObject* include_hash_name = nullptr;
PyObject* symbol_name = nullptr;

bool is_name(PyObject* key, PyObject* name, const char* text) noexcept {
    return key == name || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, text) == 0);
}

PyObject* identity(PyObject* /*self*/, PyObject* args, PyObject* /*kwargs*/) noexcept {
    PyObject* first = PyTuple_GetItem(args, 0);
    Py_XINCREF(first);
    return first;
}

PyObject* round_trip(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
    const Py_ssize_t positional = PyTuple_Size(args);
    if (positional > 1) {
        PyErr_SetString(PyExc_TypeError, "round_trip() takes 1 positional argument");
        return nullptr;
    }
    PyObject* symbol = positional == 1 ? PyTuple_GetItem(args, 0) : nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (is_name(key, include_hash_name, "include_hash")) {
                if (!PyBool_Check(value)) {
                    PyErr_SetString(PyExc_TypeError, "round_trip(): include_hash must be a bool");
                    return nullptr;
                }
            } else if (is_name(key, symbol_name, "symbol") && symbol == nullptr) {
                symbol = value;
            } else {
                PyErr_SetString(PyExc_TypeError, "round_trip(): unexpected or repeated keyword argument");
                return nullptr;
            }
        }
    }
    if (symbol == nullptr || !PyUnicode_Check(symbol)) {
        PyErr_SetString(PyExc_TypeError, "round_trip() takes one str");
        return nullptr;
    }
    PyObject* utf8 = PyUnicode_AsUTF8String(symbol);
    if (utf8 == nullptr) return nullptr;
    PyObject* result = PyUnicode_FromStringAndSize(PyBytes_AsString(utf8), PyBytes_Size(utf8));
    Py_DECREF(utf8);
    return result;
}

PyMethodDef methods[] = {
    {"identity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(identity)), METH_VARARGS | METH_KEYWORDS,
     "identity(symbol, *, include_hash=False)\n--\n\n"},
    {"round_trip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(round_trip)),
     METH_VARARGS | METH_KEYWORDS, "round_trip(symbol, *, include_hash=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tolvimer_bench_floor", "", 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tolvimer_bench_floor(void) {
    if (include_hash_name == nullptr) include_hash_name = PyUnicode_InternFromString("include_hash");
    if (symbol_name == nullptr) symbol_name = PyUnicode_InternFromString("symbol");
    if (include_hash_name == nullptr || symbol_name == nullptr) return nullptr;
    return PyModule_Create2(&module_definition, PYTHON_ABI_VERSION);
}
