// demangle_many: a whole list of names demangled in one call.
//
// The call runs in three steps:
//
// 1. With the GIL held, the names are read in order and each distinct text
//    is given one entry: names are told apart by the str hash and compared
//    as str, so a name seen before costs a lookup, and only a new one is
//    encoded to UTF-8 (into blocks of input text). The entries are
//    published PUBLISH_NAMES at a time to the helper threads, which start
//    with the call and demangle them meanwhile.
// 2. With the GIL released, the calling thread demangles what is left, in
//    chunks handed out by an atomic index like those of the helpers, each
//    thread appending its outputs to blocks of its own through
//    tolvimer::demangle; then it waits for the helpers and finds the equal
//    outputs. It takes the GIL back about every SIGNAL_CHECK_INTERVAL to run
//    the signal handlers; an exception there (KeyboardInterrupt) stops
//    every thread. All helper threads are joined before the call returns,
//    whatever ends it.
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

#include "demangle_error.hpp"
#include "internal_failure.hpp"
#include "outcome.hpp"
#include "python_object.hpp"
#include "tolvimer/bytes.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer::scan {
namespace {

using python::is_str;
using python::PyRef;

// Distinct names handed to a thread at a time. Small enough that the
// threads finish close together and that a stop request is seen soon; large
// enough that the shared index is touched rarely.
constexpr std::size_t CHUNK_NAMES = 64;

// Step 1 hands the helper threads its new entries PUBLISH_NAMES at a time:
// often enough to keep them busy, seldom enough that waking them costs
// little.
constexpr std::size_t PUBLISH_NAMES = 8 * CHUNK_NAMES;

// With `automatic`, a call uses one thread for every MIN_NAMES_PER_THREAD
// names: below that, starting and joining a thread costs more than it
// saves. Measured with bench/batch.py --cut-over (single calls on distinct
// real names): two threads took 1.30 of the time of one on 128 names, 0.86
// on 256 and 0.82 on 512; four took 0.89 on 512 and 0.64 on 2048.
constexpr std::size_t MIN_NAMES_PER_THREAD = 256;

// With `automatic`, a call uses at most AUTOMATIC_THREADS threads. The
// calling thread reads the names with the GIL held, a few times faster than
// one thread demangles them, so a few helpers keep up with it; more only
// wait for it and take its core. Measured with bench/batch.py on 8 cores
// (shared with other work): 2, 4, 6 and 8 threads took 0.63, 0.46, 0.59
// and 0.83 of the time of the Python loop on distinct real names.
constexpr std::size_t AUTOMATIC_THREADS = 4;

// The most threads one call uses, whatever it asks for.
constexpr Py_ssize_t MAX_THREADS = 256;

// How often the calling thread runs the signal handlers while the names are
// demangled without the GIL.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};

// How many names the loops that hold the GIL handle between two runs of the
// signal handlers.
constexpr std::size_t SIGNAL_CHECK_NAMES = std::size_t{1} << 14;

// How far ahead of the name being looked up the next names are read (see
// demangle_many).
constexpr std::size_t LOOKAHEAD = 8;

// The distinct names that the table of names has room for from the start.
constexpr std::size_t NAMES_RESERVED = std::size_t{1} << 15;

// The most names one call takes: an entry index is 32 bits wide.
constexpr std::size_t MAX_NAMES = std::size_t{UINT32_MAX} - 1;

// Bytes of a block of input or output text (a longer text gets a block of
// its own size).
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 16;

// Blocks of BLOCK_BYTES kept for later calls (4 MiB).
constexpr std::size_t CACHED_BLOCKS = 64;

enum class ErrorMode { keep, none, raise };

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

// Blocks of BLOCK_BYTES that calls leave for later calls: a call that
// found its memory in fresh pages would spend much of its time on page
// faults (and, with threads, on the flushes of the pages given back). At
// most CACHED_BLOCKS are kept; only a thread that holds the GIL takes or
// gives one, so the GIL guards the list.
struct BlockCache {
    char* first = nullptr;  // each block starts with a pointer to the next
    std::size_t count = 0;
};
BlockCache block_cache;

// Memory in blocks that never move, so that the texts in them can be
// pointed at. Each block starts with a header: a pointer to the block
// before it and its room. Blocks of BLOCK_BYTES come from the spare blocks
// that `stock` took from the cache before the malloc is asked; the
// destructor, which runs with the GIL held, returns them to the cache.
class BlockList {
public:
    BlockList() noexcept = default;
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() {
        release(last_);
        release(spare_);
    }

    // Takes up to `count` blocks from the cache. Needs the GIL.
    void stock(std::size_t count) noexcept {
        for (; count > 0 && block_cache.first != nullptr; --count) {
            char* block = block_cache.first;
            std::memcpy(&block_cache.first, block, sizeof(char*));
            --block_cache.count;
            std::memcpy(block, &spare_, sizeof(char*));
            spare_ = block;
        }
    }

    // A new block with room for at least `bytes` bytes after its header, or
    // null when the heap refuses; `capacity` receives the room.
    char* add(std::size_t bytes, std::size_t& capacity) noexcept {
        capacity = std::max(bytes, BLOCK_BYTES);
        if (capacity > SIZE_MAX - HEADER_BYTES) return nullptr;
        char* block;
        if (capacity == BLOCK_BYTES && spare_ != nullptr) {
            block = spare_;
            std::memcpy(&spare_, block, sizeof(char*));
        } else {
            block = static_cast<char*>(std::malloc(HEADER_BYTES + capacity));
            if (block == nullptr) return nullptr;
        }
        std::memcpy(block, &last_, sizeof(char*));
        std::memcpy(block + sizeof(char*), &capacity, sizeof(capacity));
        last_ = block;
        return block + HEADER_BYTES;
    }

private:
    static constexpr std::size_t HEADER_BYTES = 16;  // keeps the texts 16-byte aligned

    // Returns the blocks of the list that starts at `block` to the cache,
    // as far as it takes them, and frees the others.
    static void release(char* block) noexcept {
        while (block != nullptr) {
            char* next;
            std::memcpy(&next, block, sizeof(char*));
            std::size_t capacity;
            std::memcpy(&capacity, block + sizeof(char*), sizeof(capacity));
            if (capacity == BLOCK_BYTES && block_cache.count < CACHED_BLOCKS) {
                std::memcpy(block, &block_cache.first, sizeof(char*));
                block_cache.first = block;
                ++block_cache.count;
            } else {
                std::free(block);
            }
            block = next;
        }
    }

    char* last_ = nullptr;
    char* spare_ = nullptr;
};

// The UTF-8 texts of the distinct names, one after the other.
class InputArena {
public:
    // Room for `bytes` bytes; throws std::bad_alloc when the heap refuses.
    char* allocate(std::size_t bytes) {
        if (bytes > static_cast<std::size_t>(limit_ - next_)) {
            std::size_t capacity = 0;
            blocks_.stock(1);  // the GIL is held
            next_ = blocks_.add(bytes, capacity);
            if (next_ == nullptr) throw std::bad_alloc();
            limit_ = next_ + capacity;
        }
        char* text = next_;
        next_ += bytes;
        return text;
    }

private:
    BlockList blocks_;
    char* next_ = nullptr;
    char* limit_ = nullptr;
};

// The outputs of one thread, one after the other in blocks that never move.
// The text of the buffer is the output of the current name only: `start`
// begins a new one where the last ended. When a piece does not fit, the
// current output moves to a new block, leaving the earlier ones in place.
class OutputArena final : public TextBuffer {
public:
    explicit OutputArena(bool alternate_form) noexcept : TextBuffer(alternate_form) {}
    OutputArena(const OutputArena&) = delete;
    OutputArena& operator=(const OutputArena&) = delete;
    ~OutputArena() override = default;

    void start() noexcept { begin_ = next_; }

    // Takes up to `count` blocks from the cache. Needs the GIL.
    void stock(std::size_t count) noexcept { blocks_.stock(count); }

private:
    bool overflow(std::string_view piece) noexcept override {
        const std::size_t used = size();
        if (piece.size() > SIZE_MAX / 2 - used) return false;
        std::size_t capacity = 0;
        char* block = blocks_.add(2 * (used + piece.size()), capacity);
        if (block == nullptr) return false;
        if (used != 0) std::memcpy(block, begin_, used);
        begin_ = block;
        next_ = block + used;
        limit_ = block + capacity;
        std::memcpy(next_, piece.data(), piece.size());
        next_ += piece.size();
        return true;
    }

    BlockList blocks_;
};

// One distinct name and what became of it.
struct Entry {
    // Step 1: the exact str that later names are compared with (borrowed).
    // Step 3: the result str (borrowed), or null when the name failed.
    PyObject* object;
    // Step 1: the hash of the name; step 2: the hash of its output, once it
    // demangled.
    std::uint64_t hash;
    const char* input;  // its UTF-8 text
    std::size_t input_size;
    const char* output;  // its demangled form, when status is demangled
    std::size_t output_size;
    // Step 2: the first entry with the same output (this one when none
    // before it has).
    std::uint32_t same_as;
    DemangleStatus status;
    bool encodable;  // false: a lone surrogate, never a Rust symbol

    std::string_view output_text() const noexcept { return std::string_view(output, output_size); }
};

// A name between the stages of step 1.
struct Pending {
    PyObject* item = nullptr;  // borrowed from the sequence
    PyObject* key = nullptr;   // the item, or `exact`
    Py_hash_t hash = 0;
    PyRef exact;  // the exact str of a str subclass instance
};

// A hash table of 32-bit values: open addressing over a power-of-two array
// of slots, each holding 32 bits of the hash and the value plus one (zero:
// empty). Equality and, when the table grows, the hash of a stored value are
// the caller's.
class ValueTable {
public:
    // Makes room for `count` values, so that the table never grows for
    // them.
    void reserve(std::size_t count) {
        std::size_t size = 64;
        while (size < 2 * count) size *= 2;
        if (size > slots_.size()) slots_.assign(size, Slot{0, 0});
    }

    // The value equal (as `equal(value)` tells) to the one with `hash`, or,
    // when there is none, `value`, which is added.
    // Asks for the slot where a lookup of `hash` starts.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) tolvimer::prefetch(&slots_[static_cast<std::size_t>(hash) & (slots_.size() - 1)]);
    }

    template <class Equal, class HashOf>
    std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t value, Equal&& equal, HashOf&& hash_of) {
        if ((count_ + 1) * 2 > slots_.size()) grow(hash_of);
        const std::size_t mask = slots_.size() - 1;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.value == 0) {
                slot = Slot{tag, value + 1};
                ++count_;
                return value;
            }
            if (slot.tag == tag && equal(slot.value - 1)) return slot.value - 1;
        }
    }

private:
    struct Slot {
        std::uint32_t tag;
        std::uint32_t value;
    };

    template <class HashOf>
    void grow(HashOf&& hash_of) {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2), Slot{0, 0});
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& moved : old) {
            if (moved.value == 0) continue;
            std::size_t i = static_cast<std::size_t>(hash_of(moved.value - 1)) & mask;
            while (slots_[i].value != 0) i = (i + 1) & mask;
            slots_[i] = moved;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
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

// The demangling of the distinct entries, shared by the threads. The
// entries are published as step 1 makes them, so that helper threads can
// demangle the first ones while the calling thread still reads the names.
struct Work {
    Entry* entries = nullptr;               // never moves during the call
    std::atomic<std::size_t> published{0};  // entries [0, published) are ready
    std::atomic<bool> complete{false};      // every entry is published
    std::atomic<std::size_t> next{0};       // the first entry not yet handed out
    std::atomic<bool> stop{false};          // set on an interrupt or a failure
    std::atomic<bool> out_of_memory{false};
    std::atomic<bool> internal_fault{false};
    std::mutex mutex;                     // guards the waits on `changed`
    std::condition_variable changed;      // published, complete or stop changed
    std::atomic<std::size_t> waiting{0};  // threads waiting on `changed`

    // Makes entries [0, count) ready for the threads; `last` tells that no
    // more will come. The threads are woken only when one waits: `published`
    // and `waiting` are written and read in one total order (seq_cst), so
    // either the waiting thread sees the new count or this sees the thread.
    void publish(std::size_t count, bool last) noexcept {
        published.store(count);
        if (last) complete.store(true);
        if (waiting.load() > 0) notify();
    }

    void halt() noexcept {
        stop.store(true, std::memory_order_relaxed);
        notify();
    }

    // The end of the chunk that starts at `begin` once it is ready, or 0
    // when there is none (no more entries, or the work stopped).
    std::size_t wait_for_chunk(std::size_t begin) noexcept {
        const auto ready = [&](std::size_t& end) {
            const bool last = complete.load();
            const std::size_t count = published.load();
            if (begin + CHUNK_NAMES <= count || last) {
                end = begin < count ? std::min(begin + CHUNK_NAMES, count) : 0;
                return true;
            }
            return stop.load(std::memory_order_relaxed);
        };
        std::size_t end = 0;
        if (ready(end)) return end;
        std::unique_lock<std::mutex> lock(mutex);
        waiting.fetch_add(1);
        changed.wait(lock, [&] { return ready(end); });
        waiting.fetch_sub(1);
        return stop.load(std::memory_order_relaxed) ? 0 : end;
    }

private:
    void notify() noexcept {
        // Taking the mutex orders the change before any wait that missed it.
        {
            const std::lock_guard<std::mutex> lock(mutex);
        }
        changed.notify_all();
    }
};

// Demangles chunks of entries into `arena` until none is left or the work
// stops. `signals`, for the calling thread only, runs the signal handlers
// between chunks.
void run_chunks(Work& work, OutputArena& arena, SignalCheck* signals) noexcept {
    for (;;) {
        if (work.stop.load(std::memory_order_relaxed)) return;
        const std::size_t begin = work.next.fetch_add(CHUNK_NAMES, std::memory_order_relaxed);
        const std::size_t end = work.wait_for_chunk(begin);
        if (end == 0) return;
        for (std::size_t i = begin; i < end; ++i) {
            Entry& entry = work.entries[i];
            if (!entry.encodable) {
                entry.status = DemangleStatus::not_a_symbol;
                continue;
            }
            arena.start();
            entry.status = tolvimer::demangle(std::string_view(entry.input, entry.input_size), arena).status;
            if (entry.status == DemangleStatus::demangled) {
                const std::string_view output = arena.view();
                entry.output = output.data();
                entry.output_size = output.size();
                entry.hash = hash_bytes(output);  // here, where the threads share the work
                continue;
            }
            arena.clear();
            if (entry.status == DemangleStatus::out_of_memory || entry.status == DemangleStatus::internal_fault) {
                (entry.status == DemangleStatus::out_of_memory ? work.out_of_memory : work.internal_fault)
                    .store(true, std::memory_order_relaxed);
                work.halt();
                return;
            }
        }
        if (signals != nullptr && !signals->poll()) {
            work.halt();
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
        work_.halt();
        join();
    }

    // Starts a thread that works into `arena`; false when the system has no
    // thread to give (the calling thread then does the rest).
    bool start(OutputArena& arena) noexcept {
        try {
            threads_.reserve(threads_.size() + 1);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back([this, &arena] {
                    run_chunks(work_, arena, nullptr);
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
                work_.halt();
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

// The number of threads, the calling one included, for `count` names.
std::size_t thread_count(std::size_t count, Py_ssize_t threads, bool automatic) noexcept {
    std::size_t wanted = static_cast<std::size_t>(std::min(threads, MAX_THREADS));
    wanted = std::min(wanted, std::max<std::size_t>(1, (count + CHUNK_NAMES - 1) / CHUNK_NAMES));
    if (automatic) {
        wanted = std::min({wanted, AUTOMATIC_THREADS, std::max<std::size_t>(1, count / MIN_NAMES_PER_THREAD)});
    }
    return wanted;
}

// Points each entry that demangled at the first entry with the same output.
// `outputs` has room for every entry, so it never grows.
void share_outputs(Entry* entries, std::size_t count, ValueTable& outputs) noexcept {
    const auto hash_of = [entries](std::uint32_t e) { return entries[e].hash; };
    for (std::size_t e = 0; e < count; ++e) {
        Entry& entry = entries[e];
        if (entry.status != DemangleStatus::demangled) continue;
        const std::string_view text = entry.output_text();
        entry.same_as = outputs.find_or_add(
            entry.hash, static_cast<std::uint32_t>(e),
            [entries, text](std::uint32_t other) { return entries[other].output_text() == text; }, hash_of);
    }
}

// Step 2: demangles the entries that the helpers left, waits for the
// helpers, and finds the equal outputs, the GIL released. False with an
// exception pending (an interrupt, or the memory or internal failure
// found).
bool demangle_entries(Work& work, Helpers& helpers, OutputArena& arena, std::size_t count, ValueTable& outputs) {
    bool interrupted = false;
    PyThreadState* saved = PyEval_SaveThread();
    {
        SignalCheck signals(saved);
        run_chunks(work, arena, &signals);
        // A stop that no failure explains came from a signal handler.
        interrupted = work.stop.load() && !work.out_of_memory.load() && !work.internal_fault.load();
        if (!helpers.wait(signals)) interrupted = true;
        if (!interrupted && !work.stop.load()) share_outputs(work.entries, count, outputs);
    }
    PyEval_RestoreThread(saved);
    if (interrupted) return false;
    if (work.out_of_memory.load()) {
        PyErr_NoMemory();
        return false;
    }
    if (work.internal_fault.load()) {
        python::raise_for_status(demangle_error(), DemangleStatus::internal_fault, std::string_view(), false);
        return false;
    }
    return true;
}

// Raises TypeError for the item `index` that is not a str.
void raise_not_a_str(Py_ssize_t index, PyObject* item) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__qualname__"));
    std::string type_name = "<unknown type>";
    if (name && is_str(name.get())) {
        PyRef encoded(PyUnicode_AsEncodedString(name.get(), "utf-8", "replace"));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (encoded && PyBytes_AsStringAndSize(encoded.get(), &data, &size) == 0) {
            type_name.assign(data, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    const std::string message = "demangle_many: names[" + std::to_string(index) + "] is " + type_name + ", not str";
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
        PyRef result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!result) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

// Raises what tolvimer.demangle raises for entry `entry` (the name `item`,
// at `index`): the UnicodeEncodeError of its encoding, or DemangleError
// with the same message.
void raise_for_name(const Entry& entry, PyObject* item, Py_ssize_t index) {
    if (!entry.encodable) {
        PyRef encoded(PyUnicode_AsUTF8String(item));
        if (encoded) {
            python::set_internal_failure("a name that could not be encoded was encoded on the second attempt");
            return;
        }
        add_index_note(index);
        return;
    }
    python::raise_for_status(demangle_error(), entry.status, std::string_view(entry.input, entry.input_size), false);
    add_index_note(index);
}

// One name of the input sequence, borrowed.
PyObject* item_at(PyObject* sequence, bool is_tuple, Py_ssize_t index) noexcept {
    return is_tuple ? PyTuple_GetItem(sequence, index) : PyList_GetItem(sequence, index);
}

PyObject* demangle_many(PyObject* names, bool include_hash, ErrorMode errors, Py_ssize_t threads, bool automatic) {
    // The names, held by a tuple or list of our own: a signal handler that
    // runs during the call may change the caller's list.
    PyRef sequence;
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
    // Room for every name: the entries never move, and pages that are never
    // written cost nothing.
    entries.reserve(total);
    InputArena input;
    // The helper threads start at once and demangle the entries published so
    // far while the calling thread reads on; declared after everything they
    // use, they are joined before it is freed.
    const std::size_t workers = thread_count(total, threads, automatic);
    std::vector<std::unique_ptr<OutputArena>> arenas;
    for (std::size_t t = 0; t < workers; ++t) arenas.push_back(std::make_unique<OutputArena>(!include_hash));
    // The cached blocks go to the output arenas and the input in equal parts.
    const std::size_t share = block_cache.count / (workers + 1);
    for (const auto& arena : arenas) arena->stock(share);
    Work work;
    work.entries = entries.data();
    Helpers helpers(work);
    for (std::size_t t = 1; t < workers; ++t) {
        if (!helpers.start(*arenas[t])) break;
    }
    ValueTable names_seen;
    // Room for as many distinct names as there are names, up to a size
    // where growing costs less than a table too large for the caches.
    names_seen.reserve(std::min(total, NAMES_RESERVED));
    OwnedList copies;  // exact str copies of the str subclass instances that are keys
    const auto name_hash = [&](std::uint32_t e) { return entries[e].hash; };
    // Each name goes through three stages, LOOKAHEAD names apart, so that
    // the memory reads of several names overlap: its str object is
    // prefetched, then hashed (and its slot prefetched), then looked up.
    std::vector<Pending> pending(2 * LOOKAHEAD);
    const auto fetch = [&](std::size_t i) {
        PyObject* item = item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i));
        pending[i % pending.size()].item = item;
        prefetch(item);
    };
    // Hashes name `i`; false with an exception pending.
    const auto prepare = [&](std::size_t i) {
        Pending& next = pending[i % pending.size()];
        PyObject* item = next.item;
        if (item == nullptr) return false;
        if (!is_str(item)) {
            raise_not_a_str(static_cast<Py_ssize_t>(i), item);
            return false;
        }
        // A str subclass is hashed and compared as the exact str of its
        // text, so that its own __hash__ or __eq__ never runs.
        next.key = item;
        if (Py_TYPE(item) != &PyUnicode_Type) {
            next.exact.reset(PyUnicode_FromObject(item));
            if (!next.exact) return false;
            next.key = next.exact.get();
        }
        next.hash = PyObject_Hash(next.key);
        if (next.hash == -1) return false;
        names_seen.prefetch(static_cast<std::uint64_t>(next.hash));
        return true;
    };
    for (std::size_t i = 0; i < std::min(total, 2 * LOOKAHEAD); ++i) fetch(i);
    for (std::size_t i = 0; i < std::min(total, LOOKAHEAD); ++i) {
        if (!prepare(i)) return nullptr;
    }
    for (std::size_t i = 0; i < total; ++i) {
        if (i % SIGNAL_CHECK_NAMES == SIGNAL_CHECK_NAMES - 1 && PyErr_CheckSignals() < 0) return nullptr;
        Pending& current = pending[i % pending.size()];
        PyObject* key = current.key;
        const Py_hash_t hash = current.hash;
        PyRef exact(current.exact.release());
        if (i + LOOKAHEAD < total && !prepare(i + LOOKAHEAD)) return nullptr;
        if (i + 2 * LOOKAHEAD < total) fetch(i + 2 * LOOKAHEAD);
        const auto added = static_cast<std::uint32_t>(entries.size());
        const std::uint32_t index = names_seen.find_or_add(
            static_cast<std::uint64_t>(hash), added,
            [&](std::uint32_t e) {
                PyObject* other = entries[e].object;
                return other == key || PyUnicode_Compare(other, key) == 0;
            },
            name_hash);
        entry_of[i] = index;
        if (index != added) continue;

        Entry entry{key, static_cast<std::uint64_t>(hash), nullptr, 0, nullptr, 0,
                    0,   DemangleStatus::not_a_symbol,     true};
        const PyRef encoded(PyUnicode_AsUTF8String(key));
        if (encoded) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return nullptr;
            entry.input_size = static_cast<std::size_t>(size);
            char* text = input.allocate(entry.input_size);
            std::memcpy(text, data, entry.input_size);
            entry.input = text;
        } else {
            // A lone surrogate cannot be encoded: never a Rust symbol.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
            PyErr_Clear();
            entry.encodable = false;
        }
        entries.push_back(entry);
        if (exact) copies.adopt(exact.release());
        if (entries.size() % PUBLISH_NAMES == 0) work.publish(entries.size(), false);
    }
    work.publish(entries.size(), true);

    // Step 2: the rest of the demangling, without the GIL.
    ValueTable outputs_seen;
    outputs_seen.reserve(entries.size());
    if (!demangle_entries(work, helpers, *arenas[0], entries.size(), outputs_seen)) return nullptr;

    // Step 3: the results.
    if (errors == ErrorMode::raise) {
        for (std::size_t i = 0; i < total; ++i) {
            const Entry& entry = entries[entry_of[i]];
            if (entry.status == DemangleStatus::demangled) continue;
            raise_for_name(entry, item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i)),
                           static_cast<Py_ssize_t>(i));
            return nullptr;
        }
    }
    // One str per distinct output text, held by `results`; each entry that
    // demangled borrows it.
    OwnedList results;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (e % SIGNAL_CHECK_NAMES == SIGNAL_CHECK_NAMES - 1 && PyErr_CheckSignals() < 0) return nullptr;
        Entry& entry = entries[e];
        if (entry.status != DemangleStatus::demangled) {
            entry.object = nullptr;
            continue;
        }
        if (entry.same_as != e) {
            entry.object = entries[entry.same_as].object;
            continue;
        }
        const std::string_view text = entry.output_text();
        PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        if (made == nullptr) return nullptr;
        results.adopt(made);
        entry.object = made;
    }

    PyRef list(PyList_New(count));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < total; ++i) {
        PyObject* result = entries[entry_of[i]].object;
        if (result == nullptr) {
            result =
                errors == ErrorMode::keep ? item_at(sequence.get(), is_tuple, static_cast<Py_ssize_t>(i)) : Py_None;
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
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
}

}  // namespace tolvimer::scan
