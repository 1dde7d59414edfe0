// demangle_many: a whole list of names demangled in one call.
//
// The call runs in three steps:
//
// 1. With the GIL held, the names are read in order and each distinct text
//    is given one entry: names are told apart by the str hash and compared
//    as str, so a name seen before costs a lookup, and only a new one is
//    encoded to UTF-8 (into one arena of input text).
// 2. With the GIL released, the distinct entries are demangled through
//    tolvimer::demangle, in chunks handed out by an atomic index, by the
//    calling thread and as many helper threads as the call wants; each
//    thread appends its outputs to an arena of its own. The calling thread
//    takes the GIL back about every SIGNAL_CHECK_INTERVAL to run the signal
//    handlers; an exception there (KeyboardInterrupt) stops every thread.
//    All helper threads are joined before the call returns, whatever ends
//    it.
// 3. With the GIL held, one str is made per distinct output text (equal
//    outputs share one object), and the result list is filled in input
//    order: a name that does not demangle stays the same object ("keep"),
//    becomes None ("none"), or makes the call raise the error that
//    tolvimer.demangle raises for it ("raise").
//
// No C++ exception leaves demangle_many: std::bad_alloc becomes MemoryError.
#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvimer/demangle.hpp"

namespace tolvimer::scan {
namespace {

// Distinct names handed to a thread at a time. Small enough that the
// threads finish close together and that a stop request is seen soon; large
// enough that the shared index is touched rarely.
constexpr std::size_t CHUNK_NAMES = 64;

// With `automatic`, a helper thread is started only for every
// MIN_NAMES_PER_THREAD distinct names: below that, starting and joining a
// thread costs more than it saves (measured with bench/batch.py --cut-over).
constexpr std::size_t MIN_NAMES_PER_THREAD = 2048;

// The most threads one call uses, whatever it asks for.
constexpr Py_ssize_t MAX_THREADS = 256;

// How often the calling thread runs the signal handlers while the names are
// demangled without the GIL.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};

// How many names the loops that hold the GIL handle between two runs of the
// signal handlers.
constexpr std::size_t SIGNAL_CHECK_NAMES = std::size_t{1} << 14;

// The most names one call takes: an entry index is 32 bits wide.
constexpr std::size_t MAX_NAMES = std::size_t{UINT32_MAX} - 1;

// Bytes of the first block of an output arena.
constexpr std::size_t FIRST_ARENA_BYTES = std::size_t{1} << 16;

constexpr std::string_view NOT_A_SYMBOL_SEPARATOR = ": ";
constexpr std::string_view WHILE_DEMANGLING = " while demangling: ";

enum class ErrorMode { keep, none, raise };

// Owns one strong reference (or none).
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* object) noexcept {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    PyObject* object_ = nullptr;
};

// Strong references released together.
class OwnedList {
public:
    OwnedList() = default;
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    ~OwnedList() {
        for (PyObject* object : objects_) Py_DECREF(object);
    }
    // Takes over a new reference (not null); on failure releases it and throws.
    void adopt(PyObject* object) {
        try {
            objects_.push_back(object);
        } catch (...) {
            Py_DECREF(object);
            throw;
        }
    }

private:
    std::vector<PyObject*> objects_;
};

bool is_str(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyUnicode_Type || (PyType_GetFlags(type) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

// A text buffer whose text is every output that one thread keeps, one after
// the other; the window grows on the heap.
class ArenaBuffer final : public TextBuffer {
public:
    explicit ArenaBuffer(bool alternate_form) noexcept : TextBuffer(alternate_form) {}
    ArenaBuffer(const ArenaBuffer&) = delete;
    ArenaBuffer& operator=(const ArenaBuffer&) = delete;
    ~ArenaBuffer() override { std::free(begin_); }

    const char* data() const noexcept { return begin_; }

private:
    bool overflow(std::string_view piece) noexcept override {
        const std::size_t used = size();
        const std::size_t capacity = static_cast<std::size_t>(limit_ - begin_);
        std::size_t wanted = std::max(capacity * 2, FIRST_ARENA_BYTES);
        if (wanted - used < piece.size()) wanted = used + piece.size();
        char* grown = static_cast<char*>(std::realloc(begin_, wanted));
        if (grown == nullptr) return false;
        begin_ = grown;
        next_ = grown + used;
        limit_ = grown + wanted;
        std::memcpy(next_, piece.data(), piece.size());
        next_ += piece.size();
        return true;
    }
};

// One distinct name and what became of it.
struct Entry {
    PyObject* key;  // the exact str it is compared as (borrowed)
    std::size_t input_offset;
    std::size_t input_size;
    std::size_t output_offset;
    std::size_t output_size;
    std::uint32_t arena;  // the thread whose arena holds the output
    DemangleStatus status;
    bool encodable;  // false: a lone surrogate, never a Rust symbol
};

// A hash table of indices 0, 1, 2, ... in the order they were added:
// open addressing over a power-of-two array of slots, each holding 32 bits
// of the hash and the index plus one (zero: empty). The full hashes, kept by
// index, place the indices again when the table grows. Equality is the
// caller's.
class IndexTable {
public:
    // The index of an item equal to the one with `hash` (as `equal(index)`
    // tells), or, when there is none, `size()`, which is added.
    template <class Equal>
    std::uint32_t find_or_add(std::uint64_t hash, Equal&& equal) {
        if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.index == 0) {
                const auto added = static_cast<std::uint32_t>(hashes_.size());
                hashes_.push_back(hash);
                slot.tag = tag;
                slot.index = added + 1;
                return added;
            }
            if (slot.tag == tag && equal(slot.index - 1)) return slot.index - 1;
        }
    }

    std::size_t size() const noexcept { return hashes_.size(); }

private:
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };

    void grow() {
        const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
        slots_.assign(size, Slot{0, 0});
        const std::size_t mask = size - 1;
        for (std::size_t index = 0; index < hashes_.size(); ++index) {
            const std::uint64_t hash = hashes_[index];
            std::size_t i = static_cast<std::size_t>(hash) & mask;
            while (slots_[i].index != 0) i = (i + 1) & mask;
            slots_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(index + 1)};
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> hashes_;
};

// A 64-bit hash of bytes, eight at a time, for the output texts.
std::uint64_t hash_bytes(std::string_view bytes) noexcept {
    constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15u;
    std::uint64_t hash = bytes.size() * MULTIPLIER;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        hash = (hash ^ word) * MULTIPLIER;
        hash ^= hash >> 29;
    }
    if (i < bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, bytes.size() - i);
        hash = (hash ^ word) * MULTIPLIER;
    }
    // The final mix of MurmurHash3: every bit of the input reaches the low
    // bits, which choose the slot.
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 33;
    return hash;
}

// Runs the signal handlers from the calling thread while its GIL is
// released, at most every SIGNAL_CHECK_INTERVAL.
class SignalCheck {
public:
    explicit SignalCheck(PyThreadState*& saved) noexcept : saved_(saved), last_(Clock::now()) {}

    // False when a handler raised (the exception is pending).
    bool poll() noexcept {
        const Clock::time_point now = Clock::now();
        if (now - last_ < SIGNAL_CHECK_INTERVAL) return true;
        last_ = now;
        PyEval_RestoreThread(saved_);
        const int failed = PyErr_CheckSignals();
        saved_ = PyEval_SaveThread();
        return failed == 0;
    }

private:
    using Clock = std::chrono::steady_clock;
    PyThreadState*& saved_;
    Clock::time_point last_;
};

// The demangling of the distinct entries, shared by the threads.
struct Work {
    const char* input = nullptr;  // the arena of input text
    Entry* entries = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};     // the first entry not yet handed out
    std::atomic<bool> stop{false};        // set on an interrupt or a failure
    std::atomic<bool> out_of_memory{false};
    std::atomic<bool> internal_fault{false};
};

// Demangles chunks of entries into `arena` (number `arena_id`) until none is
// left or the work stops. `signals`, for the calling thread only, runs the
// signal handlers between chunks.
void run_chunks(Work& work, ArenaBuffer& arena, std::uint32_t arena_id, SignalCheck* signals) noexcept {
    for (;;) {
        if (work.stop.load(std::memory_order_relaxed)) return;
        const std::size_t begin = work.next.fetch_add(CHUNK_NAMES, std::memory_order_relaxed);
        if (begin >= work.count) return;
        const std::size_t end = std::min(begin + CHUNK_NAMES, work.count);
        for (std::size_t i = begin; i < end; ++i) {
            Entry& entry = work.entries[i];
            entry.arena = arena_id;
            if (!entry.encodable) {
                entry.status = DemangleStatus::not_a_symbol;
                continue;
            }
            const std::size_t before = arena.size();
            const std::string_view text(work.input + entry.input_offset, entry.input_size);
            entry.status = tolvimer::demangle(text, arena).status;
            if (entry.status == DemangleStatus::demangled) {
                entry.output_offset = before;
                entry.output_size = arena.size() - before;
                continue;
            }
            arena.truncate(before);
            if (entry.status == DemangleStatus::out_of_memory || entry.status == DemangleStatus::internal_fault) {
                (entry.status == DemangleStatus::out_of_memory ? work.out_of_memory : work.internal_fault)
                    .store(true, std::memory_order_relaxed);
                work.stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
        if (signals != nullptr && !signals->poll()) {
            work.stop.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// The helper threads of one call. Whatever ends the call, the destructor
// stops and joins every thread that was started.
class Helpers {
public:
    explicit Helpers(Work& work) noexcept : work_(work) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        work_.stop.store(true, std::memory_order_relaxed);
        join();
    }

    // Starts a thread that works into `arena`; false when the system has no
    // thread to give (the calling thread then does the rest).
    bool start(ArenaBuffer& arena, std::uint32_t arena_id) noexcept {
        try {
            threads_.reserve(threads_.size() + 1);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this, &arena, arena_id] {
                    run_chunks(work_, arena, arena_id, nullptr);
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        --running_;
                    }
                    finished_.notify_one();
                });
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                --running_;
                return false;
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // Waits until every helper has run out of work, running the signal
    // handlers between waits; false when a handler raised (the threads are
    // then told to stop, and joined).
    bool wait(SignalCheck& signals) noexcept {
        bool interrupted = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_ > 0) {
            if (finished_.wait_for(lock, SIGNAL_CHECK_INTERVAL, [this] { return running_ == 0; })) break;
            lock.unlock();
            if (!interrupted && !signals.poll()) {
                interrupted = true;
                work_.stop.store(true, std::memory_order_relaxed);
            }
            lock.lock();
        }
        lock.unlock();
        join();
        return !interrupted;
    }

private:
    void join() noexcept {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        threads_.clear();
    }

    Work& work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t running_ = 0;
};

// The number of threads, the calling one included, for `count` distinct
// names.
std::size_t thread_count(std::size_t count, Py_ssize_t threads, bool automatic) noexcept {
    std::size_t wanted = static_cast<std::size_t>(std::min(threads, MAX_THREADS));
    wanted = std::min(wanted, std::max<std::size_t>(1, (count + CHUNK_NAMES - 1) / CHUNK_NAMES));
    if (automatic) wanted = std::min(wanted, std::max<std::size_t>(1, count / MIN_NAMES_PER_THREAD));
    return wanted;
}

// Step 2: demangles every entry, the GIL released. False with an exception
// pending (an interrupt, or the memory or internal failure found).
bool demangle_entries(Work& work, std::vector<std::unique_ptr<ArenaBuffer>>& arenas) {
    bool interrupted = false;
    PyThreadState* saved = PyEval_SaveThread();
    {
        SignalCheck signals(saved);
        Helpers helpers(work);
        for (std::size_t t = 1; t < arenas.size(); ++t) {
            if (!helpers.start(*arenas[t], static_cast<std::uint32_t>(t))) break;
        }
        run_chunks(work, *arenas[0], 0, &signals);
        // A stop that no failure explains came from a signal handler.
        interrupted = work.stop.load() && !work.out_of_memory.load() && !work.internal_fault.load();
        if (!helpers.wait(signals)) interrupted = true;
    }
    PyEval_RestoreThread(saved);
    if (interrupted) return false;
    if (work.out_of_memory.load()) {
        PyErr_NoMemory();
        return false;
    }
    if (work.internal_fault.load()) {
        PyErr_SetString(PyExc_SystemError,
                        "tolvimer_cli._scan: a renderer reported success after its output was refused");
        return false;
    }
    return true;
}

// Raises TypeError for the item `index` that is not a str.
void raise_not_a_str(Py_ssize_t index, PyObject* item) {
    Owned name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__qualname__"));
    std::string type_name = "<unknown type>";
    if (name && is_str(name.get())) {
        Owned encoded(PyUnicode_AsEncodedString(name.get(), "utf-8", "replace"));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (encoded && PyBytes_AsStringAndSize(encoded.get(), &data, &size) == 0) {
            type_name.assign(data, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    const std::string message =
        "demangle_many: names[" + std::to_string(index) + "] is " + type_name + ", not str";
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Adds the note "while demangling names[INDEX]" to the pending exception,
// where exceptions take notes (Python 3.11 and later).
void add_index_note(Py_ssize_t index) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        const std::string note = "while demangling names[" + std::to_string(index) + "]";
        Owned result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!result) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

// Raises what tolvimer.demangle raises for entry `entry` (the name `item`,
// at `index`): the UnicodeEncodeError of its encoding, or DemangleError
// with the same message.
void raise_for_name(const Entry& entry, const char* input, PyObject* item, Py_ssize_t index) {
    if (!entry.encodable) {
        Owned encoded(PyUnicode_AsUTF8String(item));
        if (encoded) {
            PyErr_SetString(PyExc_SystemError, "tolvimer_cli._scan: a name encoded on the second attempt");
            return;
        }
        add_index_note(index);
        return;
    }
    std::string message(describe(entry.status));
    message += entry.status == DemangleStatus::not_a_symbol ? NOT_A_SYMBOL_SEPARATOR : WHILE_DEMANGLING;
    message.append(input + entry.input_offset, entry.input_size);
    Owned tolvimer_module(PyImport_ImportModule("tolvimer"));
    if (!tolvimer_module) return;
    Owned error_class(PyObject_GetAttrString(tolvimer_module.get(), "DemangleError"));
    if (!error_class) return;
    Owned text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr));
    if (!text) return;
    Owned error(PyObject_CallFunctionObjArgs(error_class.get(), text.get(), nullptr));
    if (!error) return;
    PyErr_SetObject(error_class.get(), error.get());
    add_index_note(index);
}

// One name of the input sequence, borrowed.
PyObject* item_at(PyObject* sequence, bool is_tuple, Py_ssize_t index) noexcept {
    return is_tuple ? PyTuple_GetItem(sequence, index) : PyList_GetItem(sequence, index);
}

PyObject* demangle_many(PyObject* names, bool include_hash, ErrorMode errors, Py_ssize_t threads, bool automatic) {
    // The names, held by a tuple or list of our own: a signal handler that
    // runs during the call may change the caller's list.
    Owned sequence;
    const bool is_tuple = PyTuple_CheckExact(names);
    if (is_tuple) {
        Py_INCREF(names);
        sequence.reset(names);
    } else {
        sequence.reset(PySequence_List(names));
        if (!sequence) return nullptr;
    }
    const Py_ssize_t count = is_tuple ? PyTuple_Size(sequence.get()) : PyList_Size(sequence.get());
    if (count < 0) return nullptr;
    if (static_cast<std::size_t>(count) > MAX_NAMES) {
        PyErr_SetString(PyExc_OverflowError, "demangle_many: too many names for one call");
        return nullptr;
    }
    const auto total = static_cast<std::size_t>(count);

    // Step 1: the distinct names, their UTF-8 text, and each name's entry.
    std::vector<std::uint32_t> entry_of(total);
    std::vector<Entry> entries;
    std::vector<char> input;
    IndexTable names_seen;
    OwnedList copies;  // exact str copies of the str subclass instances that are keys
    for (std::size_t i = 0; i < total; ++i) {
        if (i % SIGNAL_CHECK_NAMES == SIGNAL_CHECK_NAMES - 1 && PyErr_CheckSignals() < 0) return nullptr;
        PyObject* item = item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i));
        if (item == nullptr) return nullptr;
        if (!is_str(item)) {
            raise_not_a_str(static_cast<Py_ssize_t>(i), item);
            return nullptr;
        }
        // A str subclass is hashed and compared as the exact str of its
        // text, so that its own __hash__ or __eq__ never runs.
        Owned exact;
        PyObject* key = item;
        if (Py_TYPE(item) != &PyUnicode_Type) {
            exact.reset(PyUnicode_FromObject(item));
            if (!exact) return nullptr;
            key = exact.get();
        }
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) return nullptr;
        const std::uint32_t index =
            names_seen.find_or_add(static_cast<std::uint64_t>(hash), [&](std::uint32_t candidate) {
                PyObject* other = entries[candidate].key;
                return other == key || PyUnicode_Compare(other, key) == 0;
            });
        entry_of[i] = index;
        if (index < entries.size()) continue;

        if (exact) copies.adopt(exact.release());
        Entry entry{key, input.size(), 0, 0, 0, 0, DemangleStatus::not_a_symbol, true};
        Owned encoded(PyUnicode_AsUTF8String(key));
        if (encoded) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return nullptr;
            input.insert(input.end(), data, data + size);
            entry.input_size = static_cast<std::size_t>(size);
        } else {
            // A lone surrogate cannot be encoded: never a Rust symbol.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
            PyErr_Clear();
            entry.encodable = false;
        }
        entries.push_back(entry);
    }

    // Step 2: the demangling, without the GIL.
    const std::size_t workers = thread_count(entries.size(), threads, automatic);
    std::vector<std::unique_ptr<ArenaBuffer>> arenas;
    for (std::size_t t = 0; t < workers; ++t) arenas.push_back(std::make_unique<ArenaBuffer>(!include_hash));
    Work work;
    work.input = input.data();
    work.entries = entries.data();
    work.count = entries.size();
    if (work.count != 0 && !demangle_entries(work, arenas)) return nullptr;

    // Step 3: the results.
    if (errors == ErrorMode::raise) {
        for (std::size_t i = 0; i < total; ++i) {
            const Entry& entry = entries[entry_of[i]];
            if (entry.status == DemangleStatus::demangled) continue;
            raise_for_name(entry, input.data(), item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i)),
                           static_cast<Py_ssize_t>(i));
            return nullptr;
        }
    }
    // One str per distinct output text, held by `results`; `result_of`
    // borrows it for each entry that demangled.
    std::vector<PyObject*> result_of(entries.size(), nullptr);
    OwnedList results;
    std::vector<PyObject*> output_strs;
    std::vector<std::string_view> output_texts;
    IndexTable outputs_seen;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (e % SIGNAL_CHECK_NAMES == SIGNAL_CHECK_NAMES - 1 && PyErr_CheckSignals() < 0) return nullptr;
        const Entry& entry = entries[e];
        if (entry.status != DemangleStatus::demangled) continue;
        const std::string_view text(arenas[entry.arena]->data() + entry.output_offset, entry.output_size);
        const std::uint32_t index = outputs_seen.find_or_add(
            hash_bytes(text), [&](std::uint32_t candidate) { return output_texts[candidate] == text; });
        if (index == output_strs.size()) {
            PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
            if (made == nullptr) return nullptr;
            results.adopt(made);
            output_strs.push_back(made);
            output_texts.push_back(text);
        }
        result_of[e] = output_strs[index];
    }

    Owned list(PyList_New(count));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < total; ++i) {
        PyObject* result = result_of[entry_of[i]];
        if (result == nullptr) {
            result = errors == ErrorMode::keep ? item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i)) : Py_None;
        }
        Py_INCREF(result);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), result);
    }
    return list.release();
}

}  // namespace

PyObject* demangle_many(PyObject* /*self*/, PyObject* args) noexcept {
    PyObject* names = nullptr;
    PyObject* include_hash = nullptr;
    const char* errors = nullptr;
    Py_ssize_t threads = 0;
    PyObject* automatic = nullptr;
    if (!PyArg_ParseTuple(args, "OO!snO!:demangle_many", &names, &PyBool_Type, &include_hash, &errors, &threads,
                          &PyBool_Type, &automatic)) {
        return nullptr;
    }
    ErrorMode mode;
    const std::string_view errors_text(errors);
    if (errors_text == "keep") {
        mode = ErrorMode::keep;
    } else if (errors_text == "none") {
        mode = ErrorMode::none;
    } else if (errors_text == "raise") {
        mode = ErrorMode::raise;
    } else {
        PyErr_SetString(PyExc_ValueError, "demangle_many: errors must be \"keep\", \"none\" or \"raise\"");
        return nullptr;
    }
    if (threads < 1) {
        PyErr_SetString(PyExc_ValueError, "demangle_many: threads must be at least 1");
        return nullptr;
    }
    try {
        return demangle_many(names, include_hash == Py_True, mode, threads, automatic == Py_True);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tolvimer_cli._scan: unexpected C++ exception");
        return nullptr;
    }
}

}  // namespace tolvimer::scan
