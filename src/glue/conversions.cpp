/*
 * Converts Python values and builds error messages for the extension modules. The include_hash
 * flag goes through convert_include_hash, which takes a bool as it is and a NumPy boolean by
 * binding and calling its type's __bool__. convert_include_hash_argument then passes a pending
 * TypeError to wrap_argument_error, which puts the parameter name in front of its message. The
 * message helpers fall back to fixed placeholder texts rather than let a failure escape. The
 * interned attribute names are state that every function here shares, and intern_conversion_names
 * checks that they were created before the call path uses them.
 */
#include "conversions.hpp"

#include <cstring>
#include <optional>

#include "internal_failure.hpp"
#include "type_layout.hpp"

namespace tolvimer::python {
namespace {

constexpr std::string_view INCLUDE_HASH_PARAMETER = "include_hash";
constexpr std::string_view FAILED_TYPE_NAME = "<failed to extract type name>";
// Appended once for each ill-formed subpart, and once for each byte that can never start a
// sequence.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

InternedName qualname_attribute("__qualname__");
InternedName module_attribute("__module__");
InternedName bool_attribute("__bool__");

// Decodes UTF-8 bytes, replacing each maximal ill-formed subpart by U+FFFD.
// A surrogate encoded with "surrogatepass" (ED A0..BF xx) thus becomes three
// replacement characters.
std::string replace_ill_formed_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(bytes[i]);
            ++i;
            continue;
        }
        // first_low and first_high narrow only the first continuation byte. E0 needs A0..BF so
        // that no overlong form passes, ED needs 80..9F so that no surrogate passes, F0 needs
        // 90..BF, and F4 needs 80..8F so that the value stays at or below U+10FFFF.
        std::size_t continuation = 0;
        unsigned char first_low = 0x80;
        unsigned char first_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead == 0xE0) {
            continuation = 2;
            first_low = 0xA0;
        } else if (lead == 0xED) {
            continuation = 2;
            first_high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            continuation = 2;
        } else if (lead == 0xF0) {
            continuation = 3;
            first_low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuation = 3;
        } else if (lead == 0xF4) {
            continuation = 3;
            first_high = 0x8F;
        } else {
            text.append(REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        // Counts the continuation bytes that fit, stopping at the first byte out of range or at
        // the end of the input.
        std::size_t accepted = 0;
        while (accepted < continuation && i + 1 + accepted < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[i + 1 + accepted]);
            const unsigned char low = accepted == 0 ? first_low : 0x80;
            const unsigned char high = accepted == 0 ? first_high : 0xBF;
            if (byte < low || byte > high) break;
            ++accepted;
        }
        if (accepted == continuation) {
            text.append(bytes.substr(i, continuation + 1));
        } else {
            text.append(REPLACEMENT_CHARACTER);
        }
        i += 1 + accepted;
    }
    return text;
}

// True when `object` is a str whose text is exactly `expected`. Any failure
// on the way counts as a mismatch and is discarded.
bool is_str_equal_to(PyObject* object, std::string_view expected) {
    if (!is_str(object)) return false;
    const std::optional<std::string> text = utf8_of(object);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return *text == expected;
}

// The attribute `name` of `object` if it can be read, or null with the
// failure discarded.
PyRef attribute_or_null(PyObject* object, InternedName& name) {
    PyObject* const key = name.get();
    // When interning failed the key is null, so no attribute is read and the result is null.
    PyRef value(key == nullptr ? nullptr : PyObject_GetAttr(object, key));
    if (!value) PyErr_Clear();
    return value;
}

void raise_type_error(std::string_view message) {
    raise_exception(PyExc_TypeError, message);
}

// Whether the running interpreter is CPython 3.10 or newer, taken once from
// Py_GetVersion ("3.9.18 (main, ...)").
bool running_on_3_10_or_newer() noexcept {
    // The version string is parsed once, on the first call. For "3.9.18 ..." major is 3 and minor
    // is 9, so the answer is false; for "3.12.1" minor is 12, so it is true.
    static const bool answer = [] {
        const char* version = Py_GetVersion();
        unsigned long major = 0;
        unsigned long minor = 0;
        const char* p = version;
        while (*p >= '0' && *p <= '9') major = major * 10 + static_cast<unsigned long>(*p++ - '0');
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') minor = minor * 10 + static_cast<unsigned long>(*p++ - '0');
        }
        return major > 3 || (major == 3 && minor >= 10);
    }();
    return answer;
}

// The descriptor get function (tp_descr_get) of `type`, or null.
descrgetfunc descriptor_get_function(PyTypeObject* type) noexcept {
    descrgetfunc function = nullptr;
    // PyType_GetSlot answers for static types only from 3.10 on; heap types work on any version.
    if (running_on_3_10_or_newer() || (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0) {
        void* slot = PyType_GetSlot(type, Py_tp_descr_get);
        static_assert(sizeof(slot) == sizeof(function), "slot pointers must hold function pointers");
        std::memcpy(&function, &slot, sizeof(function));
    } else {
        // CPython 3.9 answers PyType_GetSlot only for heap types.
        std::memcpy(&function, reinterpret_cast<const char*>(type) + TP_DESCR_GET_OFFSET, sizeof(function));
    }
    return function;
}

// A numpy boolean scalar: its type's __module__ is "numpy" and its
// __name__ is "bool_" or "bool". Only the type's attributes are read; numpy
// is never imported.
bool is_numpy_bool_type(PyTypeObject* type) {
    const PyRef module = attribute_or_null(as_object(type), module_attribute);
    if (!module || !is_str_equal_to(module.get(), "numpy")) return false;
    const PyRef name = attribute_or_null(as_object(type), name_attribute);
    return name && (is_str_equal_to(name.get(), "bool_") || is_str_equal_to(name.get(), "bool"));
}

// Converts a numpy boolean through its type's __bool__. Returns 1 or 0, or
// -1 with the conversion error pending.
int convert_numpy_bool(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    PyRef conversion(PyObject_GetAttr(as_object(type), bool_attribute.get()));
    if (!conversion) {
        PyErr_Clear();
        std::string message = "object of type '";
        message += text_for_message(as_object(type));
        message += "' does not define a '__bool__' conversion";
        raise_type_error(message);
        return -1;
    }
    if (const descrgetfunc bind = descriptor_get_function(Py_TYPE(conversion.get()))) {
        PyRef bound(bind(conversion.get(), value, as_object(type)));
        if (!bound) return -1;
        conversion = std::move(bound);
    }
    const PyRef result(PyObject_CallObject(conversion.get(), nullptr));
    if (!result) return -1;
    // Any result that is not exactly a bool, an int included, raises the "cannot be converted to
    // 'PyBool'" TypeError.
    if (Py_TYPE(result.get()) == &PyBool_Type) return result.get() == Py_True ? 1 : 0;
    raise_wrong_type(Py_TYPE(result.get()), "PyBool");
    return -1;
}

// Returns 1 or 0, or -1 with the conversion error pending.
int convert_include_hash(PyObject* value) {
    // A null value stands for a missing argument, which counts as False.
    if (value == nullptr) return 0;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyBool_Type) return value == Py_True ? 1 : 0;
    // The check looks only at the type's names; the __bool__ call can still raise, and that error
    // stays pending.
    if (is_numpy_bool_type(type)) return convert_numpy_bool(value);
    raise_wrong_type(type, "PyBool");
    return -1;
}

// Stores the UTF-8 encoding of the str `value` in `arguments`. Returns false
// with the wrapped conversion error pending when it cannot be encoded (a

}  // namespace

std::optional<std::string> utf8_of(PyObject* text) {
    PyRef encoded(PyUnicode_AsUTF8String(text));
    if (!encoded) return std::nullopt;
    return std::string(bytes_view(encoded.get()));
}

void raise_wrong_type(PyTypeObject* type, std::string_view target) {
    std::string message = "'";
    message += type_name_for_message(type);
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    raise_type_error(message);
}

bool intern_conversion_names() noexcept {
    for (InternedName* name : {&qualname_attribute, &module_attribute, &bool_attribute, &name_attribute}) {
        if (name->get() == nullptr) return false;
    }
    return true;
}

std::string_view bytes_view(PyObject* bytes) noexcept {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) {
        PyErr_Clear();
        return {};
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

int convert_include_hash_argument(PyObject* value) {
    const int flag = convert_include_hash(value);
    // Wrapping happens only on failure, and -1 is returned unchanged.
    if (flag < 0) wrap_argument_error(INCLUDE_HASH_PARAMETER);
    return flag;
}

PyObject* new_exception(PyObject* type, std::string_view message) {
    const PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) {
        // The internal-failure exception is set here; a failure to make the message str is not
        // passed on as the interpreter's own error.
        set_python_api_call_failure();
        return nullptr;
    }
    // The class receives the message as its single positional argument. If the class raises, the
    // result is null with that error pending.
    return PyObject_CallFunctionObjArgs(type, text.get(), nullptr);
}

void raise_exception(PyObject* type, std::string_view message) {
    const PyRef instance(new_exception(type, message));
    // On failure, new_exception has already left an error pending, so nothing more is set.
    if (instance) PyErr_SetObject(type, instance.get());
}

std::string type_name_for_message(PyTypeObject* type) {
    const PyRef qualname = attribute_or_null(as_object(type), qualname_attribute);
    if (qualname && is_str(qualname.get())) {
        if (std::optional<std::string> text = utf8_of(qualname.get())) return std::move(*text);
        PyErr_Clear();
    }
    return std::string(FAILED_TYPE_NAME);
}

std::string text_for_message(PyObject* object) {
    PyRef text(PyObject_Str(object));
    if (text) {
        // "surrogatepass" lets lone surrogates encode instead of failing; replace_ill_formed_utf8
        // then turns each of them into three U+FFFD.
        const PyRef encoded(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
        if (encoded) return replace_ill_formed_utf8(bytes_view(encoded.get()));
    }
    // Whichever of str() or the encoding failed is reported with `object` as its context, which
    // clears it before the fallback is built.
    PyErr_WriteUnraisable(object);
    const PyRef type_name = attribute_or_null(as_object(Py_TYPE(object)), name_attribute);
    if (!type_name) return "<unprintable object>";
    // The type's __name__ goes through this same function, so its own surrogates are replaced the
    // same way.
    return "<unprintable " + text_for_message(type_name.get()) + " object>";
}

void wrap_argument_error(std::string_view parameter) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes `value` an exception instance, so its exact type can be compared. A
    // subclass of TypeError is restored untouched.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // Only the cause of the original carries over; its traceback reference is released here.
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    const PyRef original(value);

    std::string message = "argument '";
    message += parameter;
    message += "': ";
    message += text_for_message(original.get());
    const PyRef replacement(new_exception(PyExc_TypeError, message));
    // If the new exception cannot be made, the original is dropped and new_exception's error is
    // the one pending.
    if (!replacement) return;
    // Steals the reference that PyException_GetCause returns (or null).
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace tolvimer::python
