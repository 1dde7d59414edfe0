// The extension module `tolvimer_tools._scan`: the native engine of the text
// filter, one class, and the batch call demangle_many (batch.cpp).
//
//     Scanner(*, include_hash=False, shorten=False)
//     Scanner.rewrite(piece: bytes, skip: int, write: Callable[[bytes], object]) -> None
//     Scanner.rewrite_joined(head: bytes, skip: int, body: bytes, end: int,
//                            write: Callable[[bytes], object]) -> None
//     Scanner.first_separator(data: bytes) -> int
//     Scanner.last_separator(data: bytes) -> int
//     Scanner.renderings() -> int
//     convert_include_hash(value) -> bool
//
// The methods have the meaning of those of `Rewriter` in
// tolvimer_tools/_text.py, which cuts the stream into pieces and hands each
// to a Scanner. The package has no other engine: without this module, making
// a rewriter raises ImportError.
// Built against the stable ABI of CPython 3.9, like `tolvimer` (or for one
// free-threaded CPython, where the module runs without the GIL: see
// ScannerState); no C++ exception leaves a function that the interpreter
// calls.
#include "python_api.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "conversions.hpp"
#include "demangle_error.hpp"
#include "internal_failure.hpp"
#include "outcome.hpp"
#include "rewriter.hpp"

namespace tolvimer::scan {
namespace {

// Rewriters idle in one Scanner's pool at most. Each keeps its cache (at
// most CACHE_BYTES of rewriter.cpp), so this bounds what a Scanner holds
// between calls; calls beyond it at once get rewriters that are freed after.
constexpr std::size_t MAX_IDLE_REWRITERS = 4;

// The state of one Scanner: a pool of rewriters, each with the cache that
// every rewrite fills. A call takes an idle one (or makes one) and gives it
// back after, so that each rewriter serves one call at a time: calls from
// other threads, and calls made from inside `write` (which runs Python
// code), use others, never share a cache and never wait for one another.
// The lock guards only the list: it is never held while Python code runs.
class ScannerState {
public:
    // Throws std::bad_alloc.
    ScannerState(bool include_hash, bool shorten)
        : include_hash_(include_hash), shorten_(shorten), separators_(include_hash, shorten) {
        idle_.reserve(MAX_IDLE_REWRITERS);
    }

    // How many texts the core has rendered for the rewriters of the pool.
    std::uint64_t renderings() const noexcept { return renderings_.load(std::memory_order_relaxed); }

    // The separators depend on the options only.
    const Rewriter& separators() const noexcept { return separators_; }

    // Throws std::bad_alloc.
    std::unique_ptr<Rewriter> take() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Rewriter> rewriter = std::move(idle_.back());
                idle_.pop_back();
                return rewriter;
            }
        }
        return std::make_unique<Rewriter>(include_hash_, shorten_, &renderings_);
    }

    void give_back(std::unique_ptr<Rewriter> rewriter) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < MAX_IDLE_REWRITERS) idle_.push_back(std::move(rewriter));  // within the reserve
    }

private:
    const bool include_hash_;
    const bool shorten_;
    const Rewriter separators_;
    std::atomic<std::uint64_t> renderings_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Rewriter>> idle_;
};

struct ScannerObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    ScannerState* state;
};

ScannerState& state_of(PyObject* self) noexcept {
    return *reinterpret_cast<ScannerObject*>(self)->state;
}

// Hands each piece of rewritten text to the Python callable `write`. The
// whole piece, unchanged, is passed as the bytes object it came in.
class CallableSink final : public Sink {
public:
    CallableSink(PyObject* write, PyObject* piece, std::string_view piece_view) noexcept
        : write_(write), piece_(piece), piece_view_(piece_view) {}

    bool write(std::string_view text) override {
        PyObject* data;
        if (text.data() == piece_view_.data() && text.size() == piece_view_.size()) {
            Py_INCREF(piece_);
            data = piece_;
        } else {
            data = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
            if (data == nullptr) return false;
        }
        PyObject* result = PyObject_CallFunctionObjArgs(write_, data, nullptr);
        Py_DECREF(data);
        if (result == nullptr) return false;
        Py_DECREF(result);
        return true;
    }

private:
    PyObject* write_;
    PyObject* piece_;
    std::string_view piece_view_;
};

PyObject* scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"include_hash", "shorten", nullptr};
    PyObject* include_hash_value = nullptr;
    int shorten = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$Op:Scanner", const_cast<char**>(keywords), &include_hash_value,
                                     &shorten)) {
        return nullptr;
    }
    int include_hash = 0;
    try {
        include_hash = python::convert_include_hash_argument(include_hash_value);
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
    if (include_hash < 0) return nullptr;
    ScannerState* state = nullptr;
    try {
        state = new ScannerState(include_hash != 0, shorten != 0);
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) {
        delete state;
        return nullptr;
    }
    reinterpret_cast<ScannerObject*>(self)->state = state;
    return self;
}

void scanner_dealloc(PyObject* self) noexcept {
    delete reinterpret_cast<ScannerObject*>(self)->state;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    // Instances of a heap type hold a reference to it.
    Py_DECREF(type);
}

// Runs `write_with(Rewriter&)`, a rewrite call, with a rewriter of the
// Scanner's pool: None when it returns true, NULL when it returns false
// (`write` raised) or fails. The rewriter is given back when the call
// returns, true or false: its cache is whole then. One that threw is freed.
template <class WriteWith>
PyObject* with_rewriter(PyObject* self, WriteWith&& write_with) noexcept {
    ScannerState& state = state_of(self);
    try {
        std::unique_ptr<Rewriter> rewriter = state.take();
        const bool written = write_with(*rewriter);
        state.give_back(std::move(rewriter));
        if (!written) return nullptr;
    } catch (const CoreFault& fault) {
        python::raise_for_status(demangle_error(), fault.status, std::string_view(), fault.heap_refused);
        return nullptr;
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* scanner_rewrite(PyObject* self, PyObject* args) noexcept {
    PyObject* piece = nullptr;
    Py_ssize_t skip = 0;
    PyObject* write = nullptr;
    if (!PyArg_ParseTuple(args, "SnO:rewrite", &piece, &skip, &write)) return nullptr;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(piece, &data, &size) < 0) return nullptr;
    if (skip < 0 || skip > size) {
        PyErr_SetString(PyExc_ValueError, "rewrite(): skip must lie between 0 and the length of the piece");
        return nullptr;
    }
    const std::string_view view(data, static_cast<std::size_t>(size));
    CallableSink sink(write, piece, view);
    return with_rewriter(
        self, [&](Rewriter& rewriter) { return rewriter.rewrite(view, static_cast<std::size_t>(skip), sink); });
}

// rewrite_joined(head, skip, body, end, write): rewrites the piece that
// `head` and the first `end` bytes of `body` make together, copying only
// `head` and what `body` holds before its first separator (see
// Rewriter::rewrite_joined).
PyObject* scanner_rewrite_joined(PyObject* self, PyObject* args) noexcept {
    PyObject* head = nullptr;
    Py_ssize_t skip = 0;
    PyObject* body = nullptr;
    Py_ssize_t end = 0;
    PyObject* write = nullptr;
    if (!PyArg_ParseTuple(args, "SnSnO:rewrite_joined", &head, &skip, &body, &end, &write)) return nullptr;
    char* head_data = nullptr;
    Py_ssize_t head_size = 0;
    char* body_data = nullptr;
    Py_ssize_t body_size = 0;
    if (PyBytes_AsStringAndSize(head, &head_data, &head_size) < 0 ||
        PyBytes_AsStringAndSize(body, &body_data, &body_size) < 0) {
        return nullptr;
    }
    if (end < 0 || end > body_size) {
        PyErr_SetString(PyExc_ValueError, "rewrite_joined(): end must lie between 0 and the length of the body");
        return nullptr;
    }
    if (skip < 0 || skip > (head_size != 0 ? head_size : end)) {
        PyErr_SetString(PyExc_ValueError, "rewrite_joined(): skip must lie between 0 and the length of the head");
        return nullptr;
    }
    const std::string_view body_view(body_data, static_cast<std::size_t>(body_size));
    CallableSink sink(write, body, body_view);
    return with_rewriter(self, [&](Rewriter& rewriter) {
        return rewriter.rewrite_joined(std::string_view(head_data, static_cast<std::size_t>(head_size)),
                                       static_cast<std::size_t>(skip),
                                       body_view.substr(0, static_cast<std::size_t>(end)), sink);
    });
}

// first_separator(data) and last_separator(data): an index or -1.
template <std::ptrdiff_t (Rewriter::*find)(std::string_view) const noexcept>
PyObject* scanner_separator(PyObject* self, PyObject* data) noexcept {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) return nullptr;
    const Rewriter& rewriter = state_of(self).separators();
    return PyLong_FromSsize_t((rewriter.*find)(std::string_view(bytes, static_cast<std::size_t>(size))));
}

// renderings(): how many texts the core has rendered for this scanner.
PyObject* scanner_renderings(PyObject* self, PyObject* /*unused*/) noexcept {
    return PyLong_FromUnsignedLongLong(state_of(self).renderings());
}

// convert_include_hash(value): True or False, as tolvimer.demangle takes its
// include_hash argument (the same values, the same TypeError), for the
// functions of tolvimer_tools.
PyObject* convert_include_hash(PyObject* /*self*/, PyObject* value) noexcept {
    try {
        const int flag = python::convert_include_hash_argument(value);
        if (flag < 0) return nullptr;
        return PyBool_FromLong(flag);
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
}

PyMethodDef scanner_methods[] = {
    {"rewrite", scanner_rewrite, METH_VARARGS,
     "rewrite(piece, skip, write)\n--\n\n"
     "Passes `piece` (bytes) to `write` with its Rust symbols demangled,\n"
     "without its first `skip` bytes, in one or more calls."},
    {"rewrite_joined", scanner_rewrite_joined, METH_VARARGS,
     "rewrite_joined(head, skip, body, end, write)\n--\n\n"
     "As rewrite(head + body[:end], skip, write), copying only `head` and\n"
     "what `body` holds before its first separator."},
    {"first_separator", scanner_separator<&Rewriter::first_separator>, METH_O,
     "first_separator(data)\n--\n\nThe index of the first separator in `data` (bytes), or -1."},
    {"last_separator", scanner_separator<&Rewriter::last_separator>, METH_O,
     "last_separator(data)\n--\n\nThe index of the last separator in `data` (bytes), or -1."},
    {"renderings", scanner_renderings, METH_NOARGS,
     "renderings()\n--\n\nHow many texts the core has rendered for this scanner: a measure of its work."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scanner_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scanner_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scanner_dealloc)},
    {Py_tp_methods, scanner_methods},
    {Py_tp_doc, const_cast<char*>("Scanner(*, include_hash=False, shorten=False)\n--\n\n"
                                  "Finds the Rust symbols in pieces of text and demangles them.")},
    {0, nullptr},
};

PyType_Spec scanner_spec = {
    "tolvimer_tools._scan.Scanner", sizeof(ScannerObject), 0, Py_TPFLAGS_DEFAULT, scanner_slots,
};

PyMethodDef module_methods[] = {
    {"demangle_many", demangle_many, METH_VARARGS,
     "demangle_many(names, include_hash, errors, threads, automatic, /)\n--\n\n"
     "The names demangled, in order; see tolvimer_tools.demangle_many."},
    {"convert_include_hash", convert_include_hash, METH_O,
     "convert_include_hash(value, /)\n--\n\n"
     "`value` as tolvimer.demangle takes include_hash: True or False, or TypeError."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tolvimer_tools._scan",
    "The native engine of the text filter of tolvimer_tools.",
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set once by the initialisation, before any function of the module can run.
python::ObjectCell demangle_error_cell;

}  // namespace

bool load_demangle_error() noexcept {
    if (demangle_error_cell.get() != nullptr) return true;
    python::PyRef tolvimer_module(PyImport_ImportModule("tolvimer"));
    if (!tolvimer_module) return false;
    python::PyRef error_class(PyObject_GetAttrString(tolvimer_module.get(), "DemangleError"));
    if (!error_class) return false;
    if (!PyType_Check(error_class.get()) || PyObject_IsSubclass(error_class.get(), PyExc_ValueError) != 1) {
        PyErr_Clear();
        python::set_internal_failure("tolvimer.DemangleError is not the exception class of tolvimer");
        return false;
    }
    demangle_error_cell.fill(error_class.release());
    return true;
}

PyObject* demangle_error() noexcept {
    return demangle_error_cell.get();
}

}  // namespace tolvimer::scan

PyMODINIT_FUNC PyInit__scan(void) {
    using namespace tolvimer::scan;
    if (!tolvimer::python::intern_conversion_names() || !load_demangle_error()) return nullptr;
    PyObject* module = tolvimer::python::new_module(module_definition);
    if (module == nullptr) return nullptr;
    PyObject* type = PyType_FromSpec(&scanner_spec);
    if (type == nullptr || PyModule_AddObject(module, "Scanner", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
