// Matching and conversion of the arguments of
// demangle(symbol, *, include_hash=False), with the exact TypeError messages
// for every misuse.
#pragma once

#include <string>
#include <string_view>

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

// Replaces the pending exception, when its type is exactly TypeError, by a
// TypeError whose message is "argument '<parameter>': " followed by the text
// of the original and whose cause is the original's cause. Any other pending
// exception is left as it is.
void wrap_argument_error(std::string_view parameter);

// The __qualname__ of `type` as UTF-8, or "<failed to extract type name>".
std::string type_name_for_message(PyTypeObject* type);

// str() of `object` as UTF-8, ill-formed sequences (lone surrogates) replaced
// by U+FFFD. When str() raises, the error is reported as unraisable and the
// text is "<unprintable TYPENAME object>" (or "<unprintable object>").
std::string text_for_message(PyObject* object);

// Creates the interned names that argument handling uses, once, at the
// module's initialisation; false, with the internal-failure exception set,
// when the interpreter cannot.
bool intern_argument_names() noexcept;

// Creates an instance of the exception class `type` with `message` as its
// single argument. Returns null with the interpreter's error pending when the
// class refuses, or with the internal-failure exception set when the message
// str cannot be made.
PyObject* new_exception(PyObject* type, std::string_view message);

// Creates the exception as new_exception does and sets it as the current
// exception.
void raise_exception(PyObject* type, std::string_view message);

}  // namespace tolvimer::python
