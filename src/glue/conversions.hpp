// The conversions and messages that both extension modules share: the
// include_hash flag as tolvimer.demangle takes it, the text of objects and
// types for messages, and exceptions created with their message as single
// argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "python_api.hpp"
#include "python_object.hpp"

namespace tolvimer::python {

// Creates the interned names that the conversions use; false, with the
// internal-failure exception set, when the interpreter cannot. Called by
// each module's initialisation, so that on the call path the names exist.
bool intern_conversion_names() noexcept;

// The bytes of a bytes object, viewed in place.
std::string_view bytes_view(PyObject* bytes) noexcept;

// The strict UTF-8 encoding of a str, or nothing with the encoder's error
// pending.
std::optional<std::string> utf8_of(PyObject* text);

// The include_hash argument: 1 for True, 0 for False or a missing value
// (null), or -1 with a TypeError pending. Takes exactly bool, and NumPy
// boolean scalars through their type's __bool__; anything else (an int
// included) is refused with "argument 'include_hash': 'T' object cannot be
// converted to 'PyBool'".
int convert_include_hash_argument(PyObject* value);

// Raises TypeError "'T' object cannot be converted to 'TARGET'" for an
// object of `type`.
void raise_wrong_type(PyTypeObject* type, std::string_view target);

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

// Creates an instance of the exception class `type` with `message` as its
// single argument. Returns null with the interpreter's error pending when the
// class refuses, or with the internal-failure exception set when the message
// str cannot be made.
PyObject* new_exception(PyObject* type, std::string_view message);

// Creates the exception as new_exception does and sets it as the current
// exception.
void raise_exception(PyObject* type, std::string_view message);

}  // namespace tolvimer::python
