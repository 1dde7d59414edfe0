// demangle_many: a whole list of names demangled in one call.
//
// Only two parts of the work need the interpreter: reading the names (a
// reference to each item and a view of its UTF-8 text) and making the
// result strs. Both run with the GIL held in slices (a little longer than
// the interpreter's switch interval, see slice_time), the GIL released
// between two slices so that other threads run, and the signal handlers run
// after each slice. The rest runs without the GIL:
//
// 1. The names are read SLICE_NAMES at a time from the list (or tuple)
//    itself. For each slice the calling thread first reads, the GIL held,
//    each item: a name object seen before (the object of an entry) is found
//    by its address and costs nothing more; any other gets a reference and
//    a view of its UTF-8 text: the str's own data where the interpreter
//    gives it in place (CPython 3.10 and later: a str is immutable, and the
//    reference held keeps its text where it is), a copy otherwise. Then,
//    the GIL released, it gives each distinct text one entry, by the hash
//    of the text and the text. It publishes the new entries PUBLISH_NAMES
//    at a time to the helper threads, which demangle them meanwhile. The
//    call keeps a reference to the object of each entry and to each other
//    object with an entry's text (an equal copy), not one per item: another
//    thread may change the list meanwhile, and each name counts as it was
//    when its slice was read.
// 2. Without the GIL, the calling thread demangles what is left, in chunks
//    handed out by an atomic index like those of the helpers, each thread
//    writing its outputs into blocks of its own; then it waits for the
//    helpers and finds the equal outputs. It takes the GIL back every
//    SIGNAL_CHECK_INTERVAL to run the signal handlers; an exception there
//    (KeyboardInterrupt) stops every thread. All helper threads are joined
//    before the call returns, whatever ends it.
// 3. With the GIL held in slices, one str is made per distinct output text
//    (equal outputs share one object), then the list of the results: a
//    name that does not demangle gives the same object ("keep"), None
//    ("none"), or makes the call raise the error that tolvimer.demangle
//    raises for it ("raise"). The references to the names are released.
//
// An entry has fields of two kinds: those of the name (its text), written by
// the calling thread before the entry is published, and those of the
// output, written by the thread that demangles it and read only after the
// helpers are joined. The tables that find equal texts keep the hashes in
// their own slots, so they never read an entry that a helper writes.
//
// A process that forks during a call (from a signal handler) has in the
// child no helper threads: the calling thread finds itself in a new process
// (a handler registered with pthread_atfork counts the forks), forgets the
// helpers without waiting for them, and demangles alone whatever they had not
// finished.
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

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

#include "conversions.hpp"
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
using Clock = std::chrono::steady_clock;

// Distinct names handed to a thread at a time. Small enough that the
// threads finish close together; large enough that the shared index is
// touched rarely.
constexpr std::size_t CHUNK_NAMES = 64;

// New entries are handed to the helper threads PUBLISH_NAMES at a time:
// often enough to keep them busy, seldom enough that waking them costs
// little.
constexpr std::size_t PUBLISH_NAMES = 8 * CHUNK_NAMES;

// With `automatic`, a call uses one thread for every MIN_NAMES_PER_THREAD
// names: below that, starting and joining a thread costs more than it
// saves. Measured with bench/batch.py --cut-over (single calls on distinct
// real names): two threads took 1.30 of the time of one on 128 names, 0.86
// on 256 and 0.82 on 512; four took 0.89 on 512 and 0.64 on 2048.
constexpr std::size_t MIN_NAMES_PER_THREAD = 256;

// With `automatic`, a call uses at most AUTOMATIC_THREADS threads: the
// calling thread reads the names and finds the distinct ones alone, and a
// few helpers demangle as fast as it does that (see bench/batch.py).
constexpr std::size_t AUTOMATIC_THREADS = 4;

// The most threads one call uses, whatever it asks for.
constexpr Py_ssize_t MAX_THREADS = 256;

// How much longer than the interpreter's switch interval the calling thread
// holds the GIL at a time (see slice_time).
constexpr std::chrono::microseconds SLICE_MARGIN{1000};

// The switch interval assumed when sys.getswitchinterval() cannot be read.
constexpr std::chrono::microseconds DEFAULT_SWITCH_INTERVAL{5000};

// Names between two readings of the clock in the loops that hold the GIL.
constexpr std::size_t CLOCK_CHECK_NAMES = 256;

// The most names read in one slice of step 1 (their views are kept until
// the slice's distinct names are found): few enough that the views, and the
// names just read, are still in the cache when the distinct names are
// found, many enough that giving and taking the GIL costs little.
constexpr std::size_t SLICE_NAMES = std::size_t{1} << 13;

// The first slice is smaller, FIRST_SLICE_NAMES, and each next one twice as
// large up to SLICE_NAMES, so that the helper threads find work early.
constexpr std::size_t FIRST_SLICE_NAMES = std::size_t{1} << 11;

// How often the calling thread runs the signal handlers while it works
// without the GIL: a KeyboardInterrupt stops a call well within 0.1 s.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{20};

// How far ahead of the name being looked up the next ones are fetched.
constexpr std::size_t LOOKAHEAD = 8;

// How much of a name's text is fetched ahead of its hash, a cache line at a
// time: the longer texts are then read in order, which the processor
// foresees.
constexpr std::size_t PREFETCH_TEXT_BYTES = 256;
constexpr std::size_t CACHE_LINE_BYTES = 64;

// The most names one call takes: an entry index is 32 bits wide.
constexpr std::size_t MAX_NAMES = std::size_t{UINT32_MAX} - 1;

// Bytes of a block of input or output text (a longer text gets a block of
// its own size).
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 16;

// Blocks of BLOCK_BYTES kept for later calls (4 MiB).
constexpr std::size_t CACHED_BLOCKS = 64;

enum class ErrorMode { keep, none, raise };

// ---------------------------------------------------------------------------
// Forks

// Forks of the process so far, as the child counts them.
std::atomic<std::uint64_t> fork_count{0};

// Blocks of BLOCK_BYTES that calls leave for later calls: a call that found
// its memory in fresh pages would spend much of its time on page faults
// (and, with threads, on the flushes of the pages given back). At most
// CACHED_BLOCKS are kept. Any thread may take or give one: a spin lock
// guards the list (its holders run a few instructions), taken across a fork
// so that the child finds it consistent.
class BlockCache {
public:
    // A block, or null when none is kept.
    char* take() noexcept {
        lock();
        char* block = first_;
        if (block != nullptr) {
            std::memcpy(&first_, block, sizeof(char*));
            --count_;
        }
        unlock();
        return block;
    }

    // Keeps `block` unless the cache is full; false when it did not.
    bool give(char* block) noexcept {
        lock();
        const bool kept = count_ < CACHED_BLOCKS;
        if (kept) {
            std::memcpy(block, &first_, sizeof(char*));
            first_ = block;
            ++count_;
        }
        unlock();
        return kept;
    }

    std::size_t count() noexcept {
        lock();
        const std::size_t count = count_;
        unlock();
        return count;
    }

    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
    char* first_ = nullptr;  // each block starts with a pointer to the next
    std::size_t count_ = 0;
};
BlockCache block_cache;

#ifndef _WIN32
extern "C" void before_fork() {
    block_cache.lock();
}
extern "C" void after_fork_in_parent() {
    block_cache.unlock();
}
extern "C" void after_fork_in_child() {
    fork_count.fetch_add(1);
    block_cache.unlock();
}
#endif

// Registers the fork handlers, once per process.
void watch_forks() noexcept {
#ifndef _WIN32
    static const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    static_cast<void>(registered);
#endif
}

// ---------------------------------------------------------------------------
// The UTF-8 text of a str

using Utf8InPlace = const char* (*)(PyObject*, Py_ssize_t*);

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030A0000 && !defined(_WIN32)
// Whether the running interpreter is CPython 3.10 or newer, from
// Py_GetVersion ("3.9.18 (main, ...)").
bool running_on_3_10_or_newer() noexcept {
    const char* p = Py_GetVersion();
    unsigned long major = 0;
    unsigned long minor = 0;
    while (*p >= '0' && *p <= '9') major = major * 10 + static_cast<unsigned long>(*p++ - '0');
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') minor = minor * 10 + static_cast<unsigned long>(*p++ - '0');
    }
    return major > 3 || (major == 3 && minor >= 10);
}
#endif

// PyUnicode_AsUTF8AndSize, which gives the UTF-8 text of a str in place (for
// an ASCII str its own data; otherwise a copy that the str keeps), or null
// where it is not available: it is part of the stable ABI from CPython 3.10,
// so a module built for the stable ABI of 3.9 finds it at run time, and uses
// it only on 3.10 and later.
Utf8InPlace find_utf8_in_place() noexcept {
#if !defined(Py_LIMITED_API) || Py_LIMITED_API + 0 >= 0x030A0000
    return &PyUnicode_AsUTF8AndSize;
#elif defined(_WIN32)
    return nullptr;
#else
    if (!running_on_3_10_or_newer()) return nullptr;
    void* found = dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize");
    Utf8InPlace function = nullptr;
    static_assert(sizeof(found) == sizeof(function), "data pointers must hold function pointers");
    std::memcpy(&function, &found, sizeof(function));
    return function;
#endif
}

Utf8InPlace utf8_in_place() noexcept {
    static const Utf8InPlace function = find_utf8_in_place();
    return function;
}

// ---------------------------------------------------------------------------
// Memory

// Memory in blocks that never move, so that the texts in them can be
// pointed at. Each block starts with a header: a pointer to the block
// before it and its room. Blocks of BLOCK_BYTES come from the spare blocks
// that `stock` took from the cache before the malloc is asked; the
// destructor returns them to the cache.
class BlockList {
public:
    BlockList() noexcept = default;
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() {
        release(last_);
        release(spare_);
    }

    // Takes up to `count` blocks from the cache.
    void stock(std::size_t count) noexcept {
        for (; count > 0; --count) {
            char* block = block_cache.take();
            if (block == nullptr) return;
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
            if (capacity != BLOCK_BYTES || !block_cache.give(block)) std::free(block);
            block = next;
        }
    }

    char* last_ = nullptr;
    char* spare_ = nullptr;
};

// Copies of the UTF-8 texts of distinct names, where the interpreter gives
// no text in place.
class InputArena {
public:
    // Room for `bytes` bytes; throws std::bad_alloc when the heap refuses.
    char* allocate(std::size_t bytes) {
        if (bytes > static_cast<std::size_t>(limit_ - next_)) {
            std::size_t capacity = 0;
            blocks_.stock(1);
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

    // Takes up to `count` blocks from the cache.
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

// ---------------------------------------------------------------------------
// Entries and tables

// One distinct name and what became of it.
struct Entry {
    // Of the name, written before the entry is published.
    const char* input;  // its UTF-8 text; null when the name cannot be encoded
    std::size_t input_size;
    // Of the output, written by the thread that demangles the entry.
    const char* output;  // its demangled form, when status is demangled
    std::size_t output_size;
    std::uint32_t output_hash;
    // Found with the GIL released after the helpers are joined: the first
    // entry with the same output (this one when none before it has), whose
    // result str this entry shares.
    std::uint32_t same_as;
    DemangleStatus status;
    std::atomic<bool> done;  // the output fields are written

    std::string_view input_text() const noexcept { return std::string_view(input, input_size); }
    std::string_view output_text() const noexcept { return std::string_view(output, output_size); }
};

// The entries of one call, in memory that never moves: room for every name
// is taken at once, and pages that are never written cost nothing.
class EntryStore {
public:
    EntryStore() noexcept = default;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;
    ~EntryStore() { std::free(entries_); }

    // Room for `capacity` entries; throws std::bad_alloc when the heap
    // refuses.
    void reserve(std::size_t capacity) {
        if (capacity == 0) capacity = 1;
        if (capacity > SIZE_MAX / sizeof(Entry)) throw std::bad_alloc();
        entries_ = static_cast<Entry*>(std::malloc(capacity * sizeof(Entry)));
        if (entries_ == nullptr) throw std::bad_alloc();
        capacity_ = capacity;
    }

    // A new entry for the text `input` (null: not encodable); the room
    // reserved must not be full.
    std::uint32_t add(const char* input, std::size_t input_size) noexcept {
        Entry* entry = new (entries_ + size_) Entry;
        entry->input = input;
        entry->input_size = input_size;
        entry->output = nullptr;
        entry->output_size = 0;
        entry->output_hash = 0;
        entry->same_as = 0;
        entry->status = DemangleStatus::not_a_symbol;
        entry->done.store(false, std::memory_order_relaxed);
        return static_cast<std::uint32_t>(size_++);
    }

    Entry* data() const noexcept { return entries_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    Entry& operator[](std::size_t e) const noexcept { return entries_[e]; }

private:
    Entry* entries_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A hash table of 32-bit values: open addressing over a power-of-two array
// of slots, each holding a 32-bit hash and the value plus one (zero:
// empty). Equality is the caller's; the table reads only its own slots.
class ValueTable {
public:
    static constexpr std::uint32_t NOT_FOUND = UINT32_MAX;

    // Makes room for `count` values, so that the table never grows for
    // them.
    void reserve(std::size_t count) {
        std::size_t size = 64;
        while (size < 2 * count) size *= 2;
        if (size > slots_.size()) grow(size);
    }

    void clear() noexcept {
        std::vector<Slot>().swap(slots_);
        count_ = 0;
    }

    // Empties the table and makes room for `count` values, in the memory
    // it has when that is enough (its pages are mapped already).
    void empty_for(std::size_t count) {
        std::size_t size = 64;
        while (size < 2 * count) size *= 2;
        if (size > slots_.size()) {
            clear();
            grow(size);
            return;
        }
        std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
        count_ = 0;
    }

    // Asks for the slot where a lookup of `hash` starts.
    void prefetch(std::uint32_t hash) const noexcept {
        if (!slots_.empty()) tolvimer::prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // The value equal (as `equal(value)` tells) to the one with `hash`, or
    // NOT_FOUND.
    template <class Equal>
    std::uint32_t find(std::uint32_t hash, Equal&& equal) const {
        if (slots_.empty()) return NOT_FOUND;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.value == 0) return NOT_FOUND;
            if (slot.hash == hash && equal(slot.value - 1)) return slot.value - 1;
        }
    }

    // The value of the first slot with `hash`, which find would compare
    // first, or NOT_FOUND.
    std::uint32_t first_with(std::uint32_t hash) const noexcept {
        if (slots_.empty()) return NOT_FOUND;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.value == 0) return NOT_FOUND;
            if (slot.hash == hash) return slot.value - 1;
        }
    }

    // Adds `value` with `hash`, which find did not find.
    void add(std::uint32_t hash, std::uint32_t value) {
        if ((count_ + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].value != 0) i = (i + 1) & mask;
        slots_[i] = Slot{hash, value + 1};
        ++count_;
    }

    // The value equal (as `equal(value)` tells) to the one with `hash`, or,
    // when there is none, `value`, which is added.
    template <class Equal>
    std::uint32_t find_or_add(std::uint32_t hash, std::uint32_t value, Equal&& equal) {
        if ((count_ + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.value == 0) {
                slot = Slot{hash, value + 1};
                ++count_;
                return value;
            }
            if (slot.hash == hash && equal(slot.value - 1)) return slot.value - 1;
        }
    }

private:
    struct Slot {
        std::uint32_t hash;
        std::uint32_t value;
    };

    void grow(std::size_t size) {
        std::vector<Slot> old(size, Slot{0, 0});
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& moved : old) {
            if (moved.value == 0) continue;
            std::size_t i = moved.hash & mask;
            while (slots_[i].value != 0) i = (i + 1) & mask;
            slots_[i] = moved;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// A 32-bit hash of bytes, for the names and the outputs: sixteen bytes at a
// time in two lanes whose multiplications do not wait for each other. The
// lanes start from `seed`, which the interpreter's own hash secret gives
// (see hash_seed): texts chosen to collide in a table would have to be
// chosen for one process.
std::uint32_t hash_bytes(std::string_view bytes, std::uint64_t seed) noexcept {
    constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15u;
    constexpr std::uint64_t OTHER_MULTIPLIER = 0xC2B2AE3D27D4EB4Fu;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::uint64_t first = (size ^ seed) * MULTIPLIER;
    std::uint64_t second = (~size ^ seed) * OTHER_MULTIPLIER;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        std::uint64_t word;
        std::uint64_t other;
        std::memcpy(&word, data + i, 8);
        std::memcpy(&other, data + i + 8, 8);
        first = (first ^ word) * MULTIPLIER;
        second = (second ^ other) * OTHER_MULTIPLIER;
        first ^= first >> 29;
        second ^= second >> 31;
    }
    if (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        first = (first ^ word) * MULTIPLIER;
        first ^= first >> 29;
        i += 8;
    }
    if (i < size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, size - i);
        second = (second ^ word) * OTHER_MULTIPLIER;
    }
    // The final mix of MurmurHash3: every bit of the input reaches the low
    // bits, which choose the slot.
    std::uint64_t hash = first ^ (second * MULTIPLIER);
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53u;
    hash ^= hash >> 33;
    return static_cast<std::uint32_t>(hash);
}

// The seed of hash_bytes in this process: the interpreter's hash of a
// fixed str, random in each process unless PYTHONHASHSEED fixes it. Read
// once, by a thread attached to the interpreter.
std::uint64_t hash_seed() noexcept {
    static const std::uint64_t seed = [] {
        PyRef text(PyUnicode_FromString("tolvimer_tools._scan"));
        const Py_hash_t hash = text ? PyObject_Hash(text.get()) : -1;
        PyErr_Clear();
        return static_cast<std::uint64_t>(hash);
    }();
    return seed;
}

// A 32-bit hash of an object's address, for the table of the name objects
// seen: a product folded onto its low half, so that the high bits, which
// every bit of the address reaches, choose the slot too (the low bits of an
// address are those of its alignment).
std::uint32_t hash_address(const void* address) noexcept {
    const std::uint64_t product =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) * 0x9E3779B97F4A7C15u;
    return static_cast<std::uint32_t>(product ^ (product >> 32));
}

// ---------------------------------------------------------------------------
// The calling thread and the GIL

// The calling thread's hold of the GIL, taken and given back in slices.
// Also tells whether the process forked since the call began.
class Gil {
public:
    Gil() noexcept : forks_(fork_count.load()), slice_time_(slice_time()), slice_start_(Clock::now()) {}
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    // The call always returns with the GIL held.
    ~Gil() {
        if (!held()) take();
    }

    bool held() const noexcept { return saved_ == nullptr; }

    void give() noexcept { saved_ = PyEval_SaveThread(); }
    void take() noexcept {
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
        slice_start_ = Clock::now();
    }

    // Whether the current slice has used its time. Reads the clock once in
    // CLOCK_CHECK_NAMES calls (`step` counts them).
    bool slice_over(std::size_t step) const noexcept {
        return step % CLOCK_CHECK_NAMES == CLOCK_CHECK_NAMES - 1 && Clock::now() - slice_start_ >= slice_time_;
    }

    // Gives the GIL to the threads that wait for it and takes it back, then
    // runs the signal handlers; false when one raised.
    bool pause() noexcept {
        give();
        take();
        return PyErr_CheckSignals() == 0;
    }

    // Runs the signal handlers while the GIL is given, at most every
    // SIGNAL_CHECK_INTERVAL; false when one raised (the exception is
    // pending).
    bool poll_signals() noexcept {
        const Clock::time_point now = Clock::now();
        if (now - last_poll_ < SIGNAL_CHECK_INTERVAL) return true;
        last_poll_ = now;
        take();
        const int failed = PyErr_CheckSignals();
        give();
        return failed == 0;
    }

    // Whether the process is a child forked during the call.
    bool forked() const noexcept { return fork_count.load() != forks_; }

private:
    // How long the GIL is held at a time: a little longer than the switch
    // interval. A thread that waits for the GIL asks for it only after a
    // whole interval in which it did not change hands; slices shorter than
    // that, each ending in giving the GIL and taking it straight back, would
    // keep such a thread waiting to the end of the call. Held longer, the
    // waiting thread asks, and the interpreter hands it the GIL when this
    // thread gives it: it waits about an interval and a slice at most.
    static std::chrono::microseconds slice_time() noexcept {
        std::chrono::microseconds interval = DEFAULT_SWITCH_INTERVAL;
        PyObject* function = PySys_GetObject("getswitchinterval");  // borrowed
        PyRef seconds(function == nullptr ? nullptr : PyObject_CallObject(function, nullptr));
        const double value = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
        if (value >= 0 && value < 3600) {
            interval = std::chrono::microseconds(static_cast<std::int64_t>(value * 1e6));
        }
        PyErr_Clear();
        return interval + SLICE_MARGIN;
    }

    PyThreadState* saved_ = nullptr;
    std::uint64_t forks_;
    std::chrono::microseconds slice_time_;
    Clock::time_point slice_start_;
    Clock::time_point last_poll_ = Clock::now();
};

// ---------------------------------------------------------------------------
// The threads

// The demangling of the distinct entries, shared by the threads. The
// entries are published as step 1 makes them, so that helper threads can
// demangle the first ones while the calling thread still reads the names.
struct Work {
    Entry* entries = nullptr;               // never moves during the call
    std::uint64_t seed = 0;                 // of hash_bytes, set before any thread starts
    std::atomic<std::size_t> published{0};  // entries [0, published) are ready
    std::atomic<bool> complete{false};      // every entry is published
    std::atomic<std::size_t> next{0};       // the first entry not yet handed out
    std::atomic<bool> stop{false};          // set on an interrupt or a failure
    std::atomic<bool> out_of_memory{false};
    std::atomic<bool> internal_fault{false};
    std::atomic<std::size_t> waiting{0};  // threads waiting on `changed`
    // The calling thread is alone in a child forked during the call: the
    // helpers, and any lock they held, are gone. Only the calling thread
    // reads or writes it.
    bool alone = false;

    // The locks and conditions of the threads. In a child forked during the
    // call they are never used again, nor destroyed: a helper that is gone
    // may have held a lock or waited on a condition, and destroying that
    // condition would wait for it forever.
    struct Waits {
        std::mutex mutex;                  // guards the waits on `changed`
        std::condition_variable changed;   // published, complete or stop changed
        std::mutex helpers_mutex;          // guards Helpers::running_
        std::condition_variable finished;  // a helper ran out of work
    };
    Waits* waits = new Waits;  // throws std::bad_alloc, before any thread starts

    Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() {
        if (!alone) delete waits;
    }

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
        std::unique_lock<std::mutex> lock(waits->mutex);
        waiting.fetch_add(1);
        waits->changed.wait(lock, [&] { return ready(end); });
        waiting.fetch_sub(1);
        return stop.load(std::memory_order_relaxed) ? 0 : end;
    }

private:
    void notify() noexcept {
        if (alone) return;
        // Taking the mutex orders the change before any wait that missed it.
        {
            const std::lock_guard<std::mutex> lock(waits->mutex);
        }
        waits->changed.notify_all();
    }
};

// Demangles entry `entry` into `arena`; false when the work must stop (the
// heap refused memory, or the core broke its contract).
bool demangle_entry(Work& work, Entry& entry, OutputArena& arena) noexcept {
    if (entry.input == nullptr) {
        entry.status = DemangleStatus::not_a_symbol;  // a lone surrogate, never a Rust symbol
        entry.done.store(true, std::memory_order_release);
        return true;
    }
    arena.start();
    entry.status = tolvimer::demangle(entry.input_text(), arena).status;
    if (entry.status == DemangleStatus::demangled) {
        const std::string_view output = arena.view();
        entry.output = output.data();
        entry.output_size = output.size();
        entry.output_hash = hash_bytes(output, work.seed);  // here, where the threads share the work
        entry.done.store(true, std::memory_order_release);
        return true;
    }
    arena.clear();
    entry.done.store(true, std::memory_order_release);
    if (entry.status == DemangleStatus::out_of_memory || entry.status == DemangleStatus::internal_fault) {
        (entry.status == DemangleStatus::out_of_memory ? work.out_of_memory : work.internal_fault)
            .store(true, std::memory_order_relaxed);
        work.halt();
        return false;
    }
    return true;
}

// Demangles chunks of entries into `arena` until none is left or the work
// stops. `gil`, for the calling thread only, runs the signal handlers
// between chunks.
void run_chunks(Work& work, OutputArena& arena, Gil* gil) noexcept {
    for (;;) {
        if (work.stop.load(std::memory_order_relaxed)) return;
        const std::size_t begin = work.next.fetch_add(CHUNK_NAMES, std::memory_order_relaxed);
        const std::size_t end = work.wait_for_chunk(begin);
        if (end == 0) return;
        for (std::size_t i = begin; i < end; ++i) {
            if (work.stop.load(std::memory_order_relaxed)) return;
            if (!demangle_entry(work, work.entries[i], arena)) return;
        }
        if (gil != nullptr && !gil->poll_signals()) {
            work.halt();
            return;
        }
    }
}

// The helper threads of one call. Whatever ends the call, the destructor
// stops and joins every thread that was started.
class Helpers {
public:
    explicit Helpers(Work& work) noexcept
        : work_(work), mutex_(work.waits->helpers_mutex), finished_(work.waits->finished) {}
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
    // then told to stop, and joined). In a child forked meanwhile, forgets
    // the helpers instead.
    bool wait(Gil& gil) noexcept {
        bool interrupted = false;
        if (!work_.alone) {
            std::unique_lock<std::mutex> lock(mutex_);
            while (running_ > 0) {
                if (finished_.wait_for(lock, SIGNAL_CHECK_INTERVAL, [this] { return running_ == 0; })) break;
                lock.unlock();
                if (!interrupted && !gil.poll_signals()) {
                    interrupted = true;
                    work_.halt();
                }
                if (gil.forked()) {
                    abandon();
                    return !interrupted;
                }
                lock.lock();
            }
        }
        join();
        return !interrupted;
    }

    // In a child forked during the call: the helper threads do not exist
    // there. Their handles are left without a join, and their locks are
    // never taken again.
    void abandon() noexcept {
        work_.alone = true;
        if (threads_.empty()) return;
        // Never destroyed: a std::thread destroyed unjoined ends the process.
        auto* lost = new (std::nothrow) std::vector<std::thread>(std::move(threads_));
        if (lost == nullptr) {
            for (std::thread& thread : threads_) thread.detach();
        }
        threads_.clear();
        running_ = 0;
    }

private:
    void join() noexcept {
        if (work_.alone) {
            abandon();
            return;
        }
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        threads_.clear();
    }

    Work& work_;
    std::vector<std::thread> threads_;
    std::mutex& mutex_;
    std::condition_variable& finished_;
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

// ---------------------------------------------------------------------------
// The call

// Raises TypeError for the item `index` that is not a str.
void raise_not_a_str(Py_ssize_t index, PyObject* item) {
    const std::string message = "demangle_many: names[" + std::to_string(index) + "] is " +
                                python::type_name_for_message(Py_TYPE(item)) + ", not str";
    python::raise_exception(PyExc_TypeError, message);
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
    if (entry.input == nullptr) {
        PyRef encoded(PyUnicode_AsUTF8String(item));
        if (encoded) {
            python::set_internal_failure("a name that could not be encoded was encoded on the second attempt");
            return;
        }
        add_index_note(index);
        return;
    }
    python::raise_for_status(demangle_error(), entry.status, entry.input_text(), false);
    add_index_note(index);
}

// The view of a name's UTF-8 text taken in step 1, for a name object not
// found among those seen before.
struct NameView {
    const char* data;  // null: the name cannot be encoded (a lone surrogate)
    std::size_t size;
    PyObject* object;     // the name; the call holds a reference to it
    std::uint32_t index;  // of the name in the list
    std::uint32_t hash;   // of the text, found by find_entries
};

// A name whose result may be the name itself that is not the object of its
// entry: an equal copy, or a name that cannot be encoded. The call holds a
// reference to it.
struct OtherName {
    std::uint32_t index;  // of the name in the list
    PyObject* object;
};

// Marks the entry of a name still to be found, in entry_of.
constexpr std::uint32_t ENTRY_PENDING = UINT32_MAX;

// Everything a call holds besides Python objects; freed with the GIL
// released.
struct CallState {
    CallState(std::size_t count, bool alternate_form, std::size_t workers) : work(), helpers(work) {
        entries.reserve(count);
        work.entries = entries.data();
        entry_of.reserve(count);
        objects.reserve(count);
        // Room that is never written costs no memory.
        others.reserve(count);
        views.reserve(SLICE_NAMES);
        surplus.reserve(SLICE_NAMES);
        for (std::size_t t = 0; t < workers; ++t) arenas.push_back(std::make_unique<OutputArena>(alternate_form));
    }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    EntryStore entries;
    std::vector<std::uint32_t> entry_of;  // each name's entry
    // Of each entry, the first name object that gave it (null for the
    // names that cannot be encoded): the call holds a reference to each,
    // and the table `seen` finds an entry by it. A name that repeats as the
    // same object costs no reference of its own.
    std::vector<PyObject*> objects;
    // The equal copies and the names that cannot be encoded, in the order
    // of the list.
    std::vector<OtherName> others;
    // References taken in a slice to names that turned out to be the
    // object of their entry already, released when the slice ends.
    std::vector<PyObject*> surplus;
    std::vector<std::unique_ptr<OutputArena>> arenas;
    InputArena input;             // where the interpreter gives no text in place
    ValueTable table;             // the name texts seen, then the outputs seen
    ValueTable seen;              // the name objects seen, by their address (see find_entries)
    bool objects_repeat = false;  // a name object was found twice
    // The views of the names of the slice being read.
    std::vector<NameView> views;
    std::vector<PyRef> copies;  // the UTF-8 bytes of the slice's names, where copied
    Work work;
    // Declared after everything the threads use: joined before it is freed.
    Helpers helpers;
};

// Without a GIL another thread may replace an item of a list at any time,
// and only a reference taken under the list's own lock is safe to read.
// With the GIL, a borrowed item stays in the list as long as the calling
// thread runs no Python code.
#ifdef Py_GIL_DISABLED
constexpr bool LIST_ITEMS_OWNED = true;
#else
constexpr bool LIST_ITEMS_OWNED = false;
#endif

// Item `index` of the tuple or list `names`, borrowed, where reading it
// without a reference is safe, else null; null with IndexError pending
// past the end.
PyObject* peek_item(PyObject* names, bool is_tuple, Py_ssize_t index) noexcept {
    if (is_tuple) return PyTuple_GetItem(names, index);
    if constexpr (LIST_ITEMS_OWNED) {
        return nullptr;
    } else {
        return PyList_GetItem(names, index);
    }
}

// Item `index` of the tuple or list `names`, or null with IndexError
// pending: borrowed, but for a list where LIST_ITEMS_OWNED.
PyObject* get_item(PyObject* names, bool is_tuple, Py_ssize_t index) noexcept {
#ifdef Py_GIL_DISABLED
    if (!is_tuple) return PyList_GetItemRef(names, index);
#endif
    return peek_item(names, is_tuple, index);
}

// Step 1 for one slice, the GIL held: reads names [begin, end) of the tuple
// or list `names`. A name object seen before gets its entry at once, by its
// address, without being touched; each other name gets a reference and a
// view of its text. Returns the end of what was read (less than `end` when
// the slice ran out of time, or where the list shrank during the call:
// `shrank` is then set), or -1 with an exception pending.
Py_ssize_t read_slice(CallState& state, PyObject* names, bool is_tuple, Py_ssize_t begin, Py_ssize_t end, Gil& gil,
                      bool& shrank) {
    state.views.clear();
    state.copies.clear();
    const Utf8InPlace in_place = utf8_in_place();
    const bool owned = LIST_ITEMS_OWNED && !is_tuple;
    // Items are looked at ahead only up to the list's present end: it may
    // have shrunk while the GIL was given up, and a look past it would leave
    // an IndexError pending.
    const Py_ssize_t ahead_end = is_tuple || owned ? end : std::min(end, PyList_Size(names));
    ValueTable& seen = state.seen;
    const std::vector<PyObject*>& objects = state.objects;
    const auto known = [&](PyObject* object) {
        return seen.find(hash_address(object), [&](std::uint32_t other) { return objects[other] == object; });
    };
    for (Py_ssize_t i = begin; i < end; ++i) {
        // The slot of a name is fetched 2 * LOOKAHEAD names ahead, then
        // what the slot points at, or else the name object, LOOKAHEAD names
        // ahead.
        if (i + 2 * static_cast<Py_ssize_t>(LOOKAHEAD) < ahead_end) {
            PyObject* ahead = peek_item(names, is_tuple, i + 2 * static_cast<Py_ssize_t>(LOOKAHEAD));
            if (ahead != nullptr) seen.prefetch(hash_address(ahead));
        }
        if (i + static_cast<Py_ssize_t>(LOOKAHEAD) < ahead_end) {
            PyObject* ahead = peek_item(names, is_tuple, i + static_cast<Py_ssize_t>(LOOKAHEAD));
            if (ahead != nullptr) {
                const std::uint32_t candidate = seen.first_with(hash_address(ahead));
                if (candidate != ValueTable::NOT_FOUND) {
                    prefetch(&objects[candidate]);
                } else {
                    prefetch(ahead);
                }
            }
        }
        PyObject* item = get_item(names, is_tuple, i);
        if (item == nullptr) {
            // The list shrank during the call: it ends here.
            PyErr_Clear();
            shrank = true;
            return i;
        }
        const std::uint32_t entry = known(item);
        if (entry != ValueTable::NOT_FOUND) {
            // The object of an entry (the call holds a reference to it):
            // a str, whose text was read already.
            if (owned) Py_DECREF(item);
            state.entry_of.push_back(entry);
            state.objects_repeat = true;
        } else {
            if (!owned) Py_INCREF(item);
            PyRef name(item);
            if (!is_str(item)) {
                raise_not_a_str(i, item);
                return -1;
            }
            NameView view{nullptr, 0, item, static_cast<std::uint32_t>(i), 0};
            if (in_place != nullptr) {
                Py_ssize_t size = 0;
                view.data = in_place(item, &size);
                view.size = static_cast<std::size_t>(size);
            } else {
                PyRef encoded(PyUnicode_AsUTF8String(item));
                if (encoded) {
                    char* data = nullptr;
                    Py_ssize_t size = 0;
                    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return -1;
                    view.data = data;
                    view.size = static_cast<std::size_t>(size);
                    state.copies.push_back(std::move(encoded));
                }
            }
            if (view.data == nullptr) {
                // A lone surrogate cannot be encoded: never a Rust symbol.
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
                PyErr_Clear();
            }
            // The views hold the reference from here (find_entries hands
            // it on); their room for a slice is reserved.
            state.views.push_back(view);
            name.release();
            state.entry_of.push_back(ENTRY_PENDING);
        }
        if (gil.slice_over(static_cast<std::size_t>(i - begin))) return i + 1;
    }
    return end;
}

// Step 1 for one slice, the GIL released: finds the entry of each name
// viewed in the slice (`handed` counts those done), adding and publishing
// the new ones. The reference to each name goes to its entry (a new one),
// to `others` (an equal copy, or a name that cannot be encoded) or to
// `surplus` (the object of its entry). The room of `others` and `surplus`
// is reserved: only the copy of a text may throw.
void hand_views(CallState& state, std::uint32_t& unencodable, bool copied, std::size_t& handed) {
    EntryStore& entries = state.entries;
    std::vector<PyObject*>& objects = state.objects;
    std::vector<NameView>& views = state.views;
    const std::size_t count = views.size();
    const std::uint64_t seed = state.work.seed;
    ValueTable& seen = state.seen;
    // First the hash of each text: a loop whose hashes do not wait for each
    // other, the start of a text fetched LOOKAHEAD names ahead.
    for (std::size_t j = 0; j < count; ++j) {
        if (j + LOOKAHEAD < count) {
            const NameView& ahead = views[j + LOOKAHEAD];
            for (std::size_t at = 0; at < ahead.size && at < PREFETCH_TEXT_BYTES; at += CACHE_LINE_BYTES) {
                prefetch(ahead.data + at);
            }
        }
        NameView& view = views[j];
        if (view.data != nullptr) view.hash = hash_bytes(std::string_view(view.data, view.size), seed);
    }
    // Then the entries by the texts (another object may have given the
    // same text, in this slice too), adding and publishing the new entries.
    for (std::size_t j = 0; j < count; ++j) {
        if (j + LOOKAHEAD < count && views[j + LOOKAHEAD].data != nullptr) {
            state.table.prefetch(views[j + LOOKAHEAD].hash);
        }
        const NameView& view = views[j];
        handed = j;
        if (view.data == nullptr) {
            // Every name that cannot be encoded shares one entry: its
            // result is the name itself, or None, or its own error.
            if (unencodable == UINT32_MAX) {
                unencodable = entries.add(nullptr, 0);
                objects.push_back(nullptr);
            }
            state.entry_of[view.index] = unencodable;
            state.others.push_back(OtherName{view.index, view.object});
            continue;
        }
        const auto added = static_cast<std::uint32_t>(entries.size());
        const std::uint32_t e = state.table.find_or_add(view.hash, added, [&](std::uint32_t other) {
            const Entry& known = entries[other];
            return known.input_size == view.size &&
                   (known.input == view.data || std::memcmp(known.input, view.data, view.size) == 0);
        });
        state.entry_of[view.index] = e;
        if (e != added) {
            // A repeat. When it is the object that gave the entry, its later
            // repeats are found by its address.
            if (objects[e] == view.object) {
                state.surplus.push_back(view.object);
                state.objects_repeat = true;
                const std::uint32_t address_hash = hash_address(view.object);
                const auto same = [&](std::uint32_t other) { return objects[other] == view.object; };
                if (seen.find(address_hash, same) == ValueTable::NOT_FOUND) seen.add(address_hash, e);
            } else {
                state.others.push_back(OtherName{view.index, view.object});
            }
            continue;
        }
        const char* input = view.data;
        if (copied) {
            char* text = state.input.allocate(view.size);
            std::memcpy(text, view.data, view.size);
            input = text;
        }
        entries.add(input, view.size);
        objects.push_back(view.object);
        // An object enters the table of addresses when it repeats, or, once
        // name objects have repeated, at once: a list of distinct names
        // never fills it, one with repeats finds each repeat by address.
        if (state.objects_repeat) seen.add(hash_address(view.object), added);
        if (entries.size() % PUBLISH_NAMES == 0) state.work.publish(entries.size(), false);
    }
    handed = count;
}

// hand_views for the slice read, which leaves no view holding a reference,
// whatever ends it (`others` and `surplus` have their room).
void find_entries(CallState& state, std::uint32_t& unencodable, bool copied) {
    std::vector<NameView>& views = state.views;
    std::size_t handed = 0;  // the views whose reference went on
    try {
        hand_views(state, unencodable, copied, handed);
    } catch (...) {
        for (std::size_t j = handed; j < views.size(); ++j) state.surplus.push_back(views[j].object);
        views.clear();
        throw;
    }
    views.clear();
}

// Step 2, the GIL released: demangles the entries that the helpers left,
// waits for the helpers (in a child forked meanwhile, demangles what they
// left unfinished), and finds the equal outputs. False with an exception
// pending (an interrupt, or the memory or internal failure found).
bool demangle_entries(CallState& state, Gil& gil) {
    Work& work = state.work;
    OutputArena& arena = *state.arenas[0];
    run_chunks(work, arena, &gil);
    // A stop that no failure explains came from a signal handler.
    bool interrupted = work.stop.load() && !work.out_of_memory.load() && !work.internal_fault.load();
    if (gil.forked()) state.helpers.abandon();
    if (!state.helpers.wait(gil)) interrupted = true;
    if (!interrupted && work.alone && !work.stop.load()) {
        // Forked: what the helpers had taken and not finished is redone.
        for (std::size_t e = 0; e < state.entries.size(); ++e) {
            Entry& entry = state.entries[e];
            if (!entry.done.load(std::memory_order_acquire) && !demangle_entry(work, entry, arena)) break;
        }
    }
    if (!interrupted && !work.stop.load()) {
        // Each entry that demangled points at the first with the same output.
        ValueTable& outputs = state.table;
        outputs.empty_for(state.entries.size());
        const std::size_t count = state.entries.size();
        for (std::size_t e = 0; e < count; ++e) {
            if (e + LOOKAHEAD < count) outputs.prefetch(state.entries[e + LOOKAHEAD].output_hash);
            Entry& entry = state.entries[e];
            if (e % CLOCK_CHECK_NAMES == 0 && !gil.poll_signals()) {
                interrupted = true;
                break;
            }
            if (entry.status != DemangleStatus::demangled) continue;
            const std::string_view text = entry.output_text();
            entry.same_as =
                outputs.find_or_add(entry.output_hash, static_cast<std::uint32_t>(e),
                                    [&](std::uint32_t other) { return state.entries[other].output_text() == text; });
        }
        outputs.clear();
    }
    gil.take();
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

// The list of a call that fails (an interrupt, most often) holds a
// reference to every name read: releasing them all touches each name's str,
// a tenth of a second for millions of names. A long list is released after
// the call has raised instead, RELEASE_NAMES at a time, by calls that the
// interpreter runs between the bytecodes of the main thread.
constexpr Py_ssize_t RELEASE_NAMES = Py_ssize_t{1} << 16;

int release_some(void* argument) noexcept {
    PyObject* list = static_cast<PyObject*>(argument);
    const Py_ssize_t size = PyList_Size(list);
    if (size > RELEASE_NAMES) {
        if (PyList_SetSlice(list, size - RELEASE_NAMES, size, nullptr) == 0 &&
            Py_AddPendingCall(release_some, list) == 0) {
            return 0;
        }
        PyErr_Clear();
    }
    Py_DECREF(list);
    return 0;
}

// The list that becomes the result, released in slices when the call
// fails.
class ResultList {
public:
    ResultList() noexcept = default;
    ResultList(const ResultList&) = delete;
    ResultList& operator=(const ResultList&) = delete;
    ~ResultList() {
        if (list_ == nullptr) return;
        if (PyList_Size(list_) > RELEASE_NAMES && Py_AddPendingCall(release_some, list_) == 0) return;
        Py_DECREF(list_);
    }

    void reset(PyObject* list) noexcept { list_ = list; }
    PyObject* get() const noexcept { return list_; }
    explicit operator bool() const noexcept { return list_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* list = list_;
        list_ = nullptr;
        return list;
    }

private:
    PyObject* list_ = nullptr;
};

// Calls `release` on each name object to which the call holds a reference.
template <class Release>
void for_each_name(CallState& state, Release&& release) {
    for (PyObject* object : state.objects) {
        if (object != nullptr) release(object);
    }
    for (const OtherName& other : state.others) release(other.object);
    for (PyObject* object : state.surplus) release(object);
    for (const NameView& view : state.views) release(view.object);
    state.objects.clear();
    state.others.clear();
    state.surplus.clear();
    state.views.clear();
}

// Releases the references to the names that the call holds, the GIL held
// and given now and then. The objects of the entries are fetched LOOKAHEAD
// ahead: they lie in the order in which the names first came.
void release_names(CallState& state, Gil& gil) {
    const std::vector<PyObject*>& objects = state.objects;
    std::size_t released = 0;
    for_each_name(state, [&](PyObject* object) {
        if (released + LOOKAHEAD < objects.size()) prefetch(objects[released + LOOKAHEAD]);
        Py_DECREF(object);
        if (gil.slice_over(released++)) {
            gil.give();
            gil.take();
        }
    });
}

// The references to the names of a call that failed, released after it
// has raised, RELEASE_NAMES at a time (see release_some).
struct HeldNames {
    std::vector<PyObject*> objects;  // with nulls
    std::vector<OtherName> others;
    std::vector<PyObject*> surplus;
    std::vector<NameView> views;

    // Releases up to `count` references; true when none is left.
    bool release(std::size_t count) noexcept {
        for (; count > 0 && !objects.empty(); objects.pop_back()) {
            if (objects.back() == nullptr) continue;
            Py_DECREF(objects.back());
            --count;
        }
        for (; count > 0 && !others.empty(); others.pop_back(), --count) Py_DECREF(others.back().object);
        for (; count > 0 && !surplus.empty(); surplus.pop_back(), --count) Py_DECREF(surplus.back());
        for (; count > 0 && !views.empty(); views.pop_back(), --count) Py_DECREF(views.back().object);
        return objects.empty() && others.empty() && surplus.empty() && views.empty();
    }
};

int release_names_some(void* argument) noexcept {
    auto* held = static_cast<HeldNames*>(argument);
    if (!held->release(static_cast<std::size_t>(RELEASE_NAMES)) && Py_AddPendingCall(release_names_some, held) == 0) {
        return 0;
    }
    held->release(SIZE_MAX);
    delete held;
    return 0;
}

// The same for a call that fails, with an exception pending: when they are
// many, the names are released after the call has raised instead, like its
// list.
void release_names_later(CallState& state) noexcept {
    const std::size_t count = state.objects.size() + state.others.size() + state.surplus.size() + state.views.size();
    if (count > static_cast<std::size_t>(RELEASE_NAMES)) {
        auto* held = new (std::nothrow) HeldNames;
        if (held != nullptr) {
            held->objects.swap(state.objects);
            held->others.swap(state.others);
            held->surplus.swap(state.surplus);
            held->views.swap(state.views);
            if (Py_AddPendingCall(release_names_some, held) == 0) return;
            held->release(SIZE_MAX);
            delete held;
            return;
        }
    }
    for_each_name(state, [](PyObject* object) { Py_DECREF(object); });
}

// Frees the state of a call, the GIL released, when the call ends.
class FreeWithoutGil {
public:
    FreeWithoutGil(std::unique_ptr<CallState>& state, Gil& gil) noexcept : state_(state), gil_(gil) {}
    FreeWithoutGil(const FreeWithoutGil&) = delete;
    FreeWithoutGil& operator=(const FreeWithoutGil&) = delete;
    ~FreeWithoutGil() {
        if (!gil_.held()) gil_.take();
        state_->copies.clear();  // Python objects
        release_names_later(*state_);
        gil_.give();
        state_.reset();
        gil_.take();
    }

private:
    std::unique_ptr<CallState>& state_;
    Gil& gil_;
};

// Step 3, the GIL held: the result of each entry: the str of its output
// (made for the first entry with that output, the others share it), None
// for a name that does not demangle with "none", null with "keep" (the name
// itself). The reference that making a str gave is handed to the first name
// that takes the str (see take); the destructor releases those not handed.
class Results {
public:
    explicit Results(EntryStore& entries)
        : entries_(entries), objects_(entries.size(), nullptr), unhanded_(entries.size(), false) {}
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    ~Results() {
        for (std::size_t e = 0; e < unhanded_.size() && unhanded_count_ > 0; ++e) {
            if (!unhanded_[e]) continue;
            Py_DECREF(objects_[e]);
            --unhanded_count_;
        }
    }

    // The results of the entries, the GIL given now and then; false with an
    // exception pending.
    bool make(ErrorMode errors, Gil& gil) noexcept {
        PyObject* const failed = errors == ErrorMode::none ? Py_None : nullptr;
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            if (gil.slice_over(e) && !gil.pause()) return false;
            const Entry& entry = entries_[e];
            if (entry.status != DemangleStatus::demangled) {
                objects_[e] = failed;
            } else if (entry.same_as != e) {
                objects_[e] = objects_[entry.same_as];  // the str of an earlier entry
            } else {
                const std::string_view text = entry.output_text();
                PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
                if (made == nullptr) return false;
                objects_[e] = made;
                unhanded_[e] = true;
                ++unhanded_count_;
            }
        }
        return true;
    }

    const PyObject* const* data() const noexcept { return objects_.data(); }

    // The result of entry `e`, borrowed; null for the name itself.
    PyObject* peek(std::size_t e) const noexcept { return objects_[e]; }

    // A new reference to the result of entry `e` (not null): the one that
    // making it gave, the first time.
    PyObject* take(std::size_t e) noexcept {
        PyObject* result = objects_[e];
        if (unhanded_[e]) {
            unhanded_[e] = false;
            --unhanded_count_;
        } else {
            Py_INCREF(result);
        }
        return result;
    }

private:
    EntryStore& entries_;
    std::vector<PyObject*> objects_;
    std::vector<bool> unhanded_;  // entries whose str holds a reference not handed yet
    std::size_t unhanded_count_ = 0;
};

// The name at `index`, whose entry is `e`, borrowed: an equal copy or a
// name that cannot be encoded is found in `others` from `*next_other`
// (which moves past it), any other name is the object of its entry.
PyObject* name_at(const CallState& state, std::size_t index, std::uint32_t e, std::size_t* next_other) noexcept {
    const std::vector<OtherName>& others = state.others;
    std::size_t at = *next_other;
    if (at < others.size() && others[at].index == index) {
        *next_other = at + 1;
        return others[at].object;
    }
    return state.objects[e];
}

PyObject* demangle_many(PyObject* names, bool include_hash, ErrorMode errors, Py_ssize_t threads, bool automatic) {
    watch_forks();
    // The names are read from a list or tuple in place, a slice at a time;
    // any other sequence is first copied into a list of our own.
    PyRef own_list;
    Py_ssize_t count = 0;
    const bool is_tuple = PyTuple_CheckExact(names);
    if (!is_tuple && !PyList_CheckExact(names)) {
        own_list.reset(PySequence_List(names));
        if (!own_list) return nullptr;
        names = own_list.get();
    }
    count = is_tuple ? PyTuple_Size(names) : PyList_Size(names);
    if (count < 0) return nullptr;
    if (static_cast<std::size_t>(count) > MAX_NAMES) {
        PyErr_SetString(PyExc_OverflowError, "demangle_many: too many names for one call");
        return nullptr;
    }
    const auto total = static_cast<std::size_t>(count);
    // The result, made at the end; released in slices when the call fails.
    ResultList list;

    const std::size_t workers = thread_count(total, threads, automatic);
    auto state = std::make_unique<CallState>(total, !include_hash, workers);
    Gil gil;
    // However the call ends, the helpers are joined, the names released and
    // the memory freed without the GIL (hundreds of megabytes for a long
    // list).
    const FreeWithoutGil free_state(state, gil);
    state->work.seed = hash_seed();
    // The cached blocks go to the output arenas in equal parts.
    const std::size_t share = block_cache.count() / workers;
    for (const auto& arena : state->arenas) arena->stock(share);
    for (std::size_t t = 1; t < workers; ++t) {
        if (!state->helpers.start(*state->arenas[t])) break;
    }

    // Step 1: the names, their views and their entries, a slice at a time.
    const bool copied = utf8_in_place() == nullptr;
    std::uint32_t unencodable = UINT32_MAX;
    Py_ssize_t read = 0;
    std::size_t slice_names = FIRST_SLICE_NAMES;
    bool shrank = false;
    while (read < count) {
        const Py_ssize_t end = std::min(count, read + static_cast<Py_ssize_t>(slice_names));
        slice_names = std::min(SLICE_NAMES, 2 * slice_names);
        read = read_slice(*state, names, is_tuple, read, end, gil, shrank);
        if (read < 0) return nullptr;
        if (shrank) count = read;
        gil.give();
        find_entries(*state, unencodable, copied);  // on a throw, `gil` takes the GIL back
        gil.take();
        for (PyObject* object : state->surplus) Py_DECREF(object);  // never the last reference
        state->surplus.clear();
        if (PyErr_CheckSignals() < 0) return nullptr;
        if (gil.forked()) state->helpers.abandon();
    }
    state->work.publish(state->entries.size(), true);
    state->copies.clear();

    // Step 2: the rest of the demangling, without the GIL.
    gil.give();
    state->seen.clear();  // tens of megabytes for a long list
    if (!demangle_entries(*state, gil)) return nullptr;

    EntryStore& entries = state->entries;
    const std::vector<std::uint32_t>& entry_of = state->entry_of;
    if (errors == ErrorMode::raise) {
        std::size_t next_other = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const std::uint32_t e = entry_of[static_cast<std::size_t>(i)];
            PyObject* name = name_at(*state, static_cast<std::size_t>(i), e, &next_other);
            if (entries[e].status == DemangleStatus::demangled) continue;
            raise_for_name(entries[e], name, i);
            return nullptr;
        }
    }

    // Step 3: one str per distinct output text, then the list of the
    // results.
    Results results(entries);
    if (!results.make(errors, gil)) return nullptr;
    list.reset(PyList_New(count));
    if (!list) return nullptr;
    const PyObject* const* made = results.data();
    std::size_t next_other = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (gil.slice_over(static_cast<std::size_t>(i)) && !gil.pause()) return nullptr;
        if (i + static_cast<Py_ssize_t>(LOOKAHEAD) < count) {
            // The result, whose count of references changes below.
            prefetch(made[entry_of[static_cast<std::size_t>(i + static_cast<Py_ssize_t>(LOOKAHEAD))]]);
        }
        const std::uint32_t e = entry_of[static_cast<std::size_t>(i)];
        PyObject* name = name_at(*state, static_cast<std::size_t>(i), e, &next_other);
        PyObject* result;
        if (results.peek(e) != nullptr) {
            result = results.take(e);
        } else {
            result = name;  // the name itself
            Py_INCREF(result);
        }
        PyList_SetItem(list.get(), i, result);
    }
    release_names(*state, gil);
    return list.release();
}

}  // namespace

PyObject* demangle_many(PyObject* /*self*/, PyObject* args) noexcept {
    PyObject* names = nullptr;
    PyObject* include_hash = nullptr;
    const char* errors = nullptr;
    Py_ssize_t threads = 0;
    PyObject* automatic = nullptr;
    if (!PyArg_ParseTuple(args, "OOsnO!:demangle_many", &names, &include_hash, &errors, &threads, &PyBool_Type,
                          &automatic)) {
        return nullptr;
    }
    const int hashed = python::convert_include_hash_argument(include_hash);
    if (hashed < 0) return nullptr;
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
        return demangle_many(names, hashed == 1, mode, threads, automatic == Py_True);
    } catch (...) {
        python::raise_for_current_exception();
        return nullptr;
    }
}

}  // namespace tolvimer::scan
