#include "arguments.hpp"

#include <cstring>
#include <optional>

#include "conversions.hpp"
#include "internal_failure.hpp"
#include "python_object.hpp"

namespace tolvimer::python {
namespace {

constexpr std::string_view FUNCTION_DISPLAY_NAME = "demangle()";
constexpr std::string_view SYMBOL_PARAMETER = "symbol";
constexpr std::string_view INCLUDE_HASH_PARAMETER = "include_hash";

// The parameter names as interned str objects. A call written with keywords
// passes the interned names themselves, which an identity test recognises
// without encoding the key.
InternedName symbol_keyword("symbol");
InternedName include_hash_keyword("include_hash");

std::string decimal(Py_ssize_t value) {
    return std::to_string(value);
}

void raise_type_error(std::string_view message) {
    raise_exception(PyExc_TypeError, message);
}

void raise_unexpected_keyword(PyObject* key) {
    std::string message(FUNCTION_DISPLAY_NAME);
    message += " got an unexpected keyword argument '";
    message += text_for_message(key);
    message += "'";
    raise_type_error(message);
}

void raise_multiple_values(std::string_view parameter) {
    std::string message(FUNCTION_DISPLAY_NAME);
    message += " got multiple values for argument '";
    message += parameter;
    message += "'";
    raise_type_error(message);
}

// Stores the UTF-8 encoding of the str `value` in `arguments`. Returns false
// with the wrapped conversion error pending when it cannot be encoded (a
// lone surrogate).
bool convert_symbol_text(PyObject* value, DemangleArguments& arguments) {
    arguments.utf8.reset(PyUnicode_AsUTF8String(value));
    if (!arguments.utf8) {
        wrap_argument_error(SYMBOL_PARAMETER);
        return false;
    }
    arguments.symbol = bytes_view(arguments.utf8.get());
    return true;
}

// Converts the symbol argument into `arguments`. Returns false with the
// (wrapped) conversion error pending.
bool convert_symbol(PyObject* value, DemangleArguments& arguments) {
    if (!is_str(value)) {
        raise_wrong_type(Py_TYPE(value), "PyString");
        wrap_argument_error(SYMBOL_PARAMETER);
        return false;
    }
    return convert_symbol_text(value, arguments);
}

enum class Keyword { symbol, include_hash, unexpected };

// Which parameter a keyword names; keys are compared byte for byte with
// the parameter names, and a key that is not a str or cannot be encoded is
// unexpected.
Keyword keyword_of(PyObject* key) {
    if (key == symbol_keyword.get()) return Keyword::symbol;
    if (key == include_hash_keyword.get()) return Keyword::include_hash;
    if (!is_str(key)) return Keyword::unexpected;
    const std::optional<std::string> name = utf8_of(key);
    if (!name) {
        PyErr_Clear();
        return Keyword::unexpected;
    }
    if (*name == SYMBOL_PARAMETER) return Keyword::symbol;
    if (*name == INCLUDE_HASH_PARAMETER) return Keyword::include_hash;
    return Keyword::unexpected;
}

}  // namespace

bool intern_argument_names() noexcept {
    if (!intern_conversion_names()) return false;
    for (InternedName* name : {&symbol_keyword, &include_hash_keyword}) {
        if (name->get() == nullptr) return false;
    }
    return true;
}

bool parse_demangle_arguments(PyObject* args, PyObject* kwargs, DemangleArguments& arguments) {
    const Py_ssize_t positional_count = PyTuple_Size(args);
    if (positional_count < 0) return false;

    // demangle(symbol) with a str, and demangle(symbol, include_hash=<bool>)
    // written with the keyword (whose interned name is known by identity):
    // nothing to match or convert but the symbol, and no Python code runs
    // before its conversion, so the borrowed references are enough.
    if (positional_count == 1) {
        PyObject* symbol = PyTuple_GetItem(args, 0);
        if (symbol != nullptr && is_str(symbol)) {
            if (kwargs == nullptr) {
                arguments.include_hash = false;
                return convert_symbol_text(symbol, arguments);
            }
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            if (PyDict_Size(kwargs) == 1 && PyDict_Next(kwargs, &position, &key, &value) &&
                key == include_hash_keyword.get() && Py_TYPE(value) == &PyBool_Type) {
                arguments.include_hash = value == Py_True;
                return convert_symbol_text(symbol, arguments);
            }
        }
    }

    // Strong references: converting a value can run Python code that might
    // change the keyword dictionary.
    PyRef symbol;
    PyRef include_hash;
    if (positional_count >= 1) symbol = PyRef::borrow(PyTuple_GetItem(args, 0));
    if (positional_count >= 2) {
        std::string message(FUNCTION_DISPLAY_NAME);
        message += " takes 1 positional arguments but ";
        message += decimal(positional_count);
        message += " were given";
        raise_type_error(message);
        return false;
    }

    if (kwargs != nullptr) {
        // The pairs of the dictionary, each held, taken at once: another
        // thread that changes the dictionary meanwhile (there is no GIL on
        // a free-threaded CPython) cannot free what is being read.
        const PyRef items(PyDict_Items(kwargs));
        if (!items) return false;
        const Py_ssize_t count = PyList_Size(items.get());
        for (Py_ssize_t index = 0; index < count; ++index) {
            PyObject* const item = PyList_GetItem(items.get(), index);
            PyObject* const key = item == nullptr ? nullptr : PyTuple_GetItem(item, 0);
            PyObject* const value = item == nullptr ? nullptr : PyTuple_GetItem(item, 1);
            if (key == nullptr || value == nullptr) return false;
            const Keyword keyword = keyword_of(key);
            if (keyword == Keyword::symbol) {
                if (symbol) {
                    raise_multiple_values(SYMBOL_PARAMETER);
                    return false;
                }
                symbol = PyRef::borrow(value);
            } else if (keyword == Keyword::include_hash) {
                if (include_hash) {
                    raise_multiple_values(INCLUDE_HASH_PARAMETER);
                    return false;
                }
                include_hash = PyRef::borrow(value);
            } else {
                raise_unexpected_keyword(key);
                return false;
            }
        }
    }

    if (!symbol) {
        std::string message(FUNCTION_DISPLAY_NAME);
        message += " missing 1 required positional argument: '";
        message += SYMBOL_PARAMETER;
        message += "'";
        raise_type_error(message);
        return false;
    }

    if (!convert_symbol(symbol.get(), arguments)) return false;

    const int flag = convert_include_hash_argument(include_hash.get());
    if (flag < 0) return false;
    arguments.include_hash = flag == 1;
    return true;
}

}  // namespace tolvimer::python
