// Matching and conversion of the arguments of
// demangle(symbol, *, include_hash=False), with the exact TypeError messages
// for every misuse.
#pragma once

#include <string>
#include <string_view>

#include "conversions.hpp"
#include "python_api.hpp"
#include "python_object.hpp"

namespace tolvimer::python {

// The converted arguments of one call.
struct DemangleArguments {
    PyRef utf8;                 // the bytes object holding the symbol's UTF-8 text
    std::string_view symbol;    // that text, viewed in place (owned by `utf8`)
    bool include_hash = false;  // true asks for the plain form
};

// Matches the positional tuple and the keyword dictionary (null when the call
// has no keywords) against the signature and converts the values into
// `arguments`. On a misuse it sets the interpreter's error indicator and
// returns false; so it does, with the internal-failure exception, when the
// interpreter cannot create a message str.
//
// The common calls, demangle(symbol) and demangle(symbol, include_hash=<bool>)
// with a str, take a short path that converts the symbol at once; every other
// shape is matched in full, with the same outcome.
bool parse_demangle_arguments(PyObject* args, PyObject* kwargs, DemangleArguments& arguments);

// Creates the interned names that argument handling uses, once, at the
// module's initialisation; false, with the internal-failure exception set,
// when the interpreter cannot.
bool intern_argument_names() noexcept;

}  // namespace tolvimer::python
