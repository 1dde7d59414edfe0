// The native engine of the text filter (tolvimer_tools): finds the Rust
// symbols in a piece of text, demangles them with the core and copies every
// other byte as it is. No Python here; src/_scan/module.cpp wraps it as
// tolvimer_tools._scan.
//
// The rules are those of the regular expressions of the tests' reference
// engine, tests/support/text_reference.py; the tests compare the two
// (tests/tools/test_scan_differential.py). Which text is a candidate is
// stated in docs/cli.md ("Which text is taken for a symbol"); the context of
// a bare `ZN` or `R` is the byte classes BARE_BEFORE and BARE_AFTER of
// rewriter.cpp. Every extent is the longest one: no shorter one could be
// followed by what a bare candidate needs after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tolvimer/demangle.hpp"

namespace tolvimer::scan {

// Thrown by Rewriter::rewrite when the core reports a fault of its own on a
// candidate (out_of_memory or internal_fault): the rewriting stops, rather
// than pass the candidate through as if it were no symbol. `heap_refused`
// tells whether the output buffer ran out of memory.
class CoreFault final : public std::exception {
public:
    CoreFault(DemangleStatus fault, bool refused) noexcept : status(fault), heap_refused(refused) {}
    const char* what() const noexcept override { return "the demangler core reported a fault"; }

    DemangleStatus status;
    bool heap_refused;
};

// Where the rewritten text goes. `write` returns false to stop the rewriting
// (the Python wrapper: the write callable raised).
class Sink {
public:
    virtual bool write(std::string_view text) = 0;

protected:
    ~Sink() = default;
};

// The end of the candidate that begins at `start` in `piece`, or 0 when no
// candidate begins there. The byte before `start` (when there is one) is its
// context; the end of `piece` counts as the end of the text.
std::size_t candidate_end(std::string_view piece, std::size_t start) noexcept;

// Candidates already seen and their replacements: backtraces and profiles
// repeat the same symbols many times. An open-addressing table over one
// block of bytes that holds each candidate followed by its replacement.
// Bounded: emptied when it would hold more than a fixed number of bytes,
// and a candidate whose hash finds no free slot within a few steps is not
// stored (so that crafted text cannot make lookups slow).
class ReplacementCache {
public:
    static std::uint64_t hash(std::string_view candidate) noexcept;

    // Sets `replacement` to the one stored for `candidate` and returns true,
    // or returns false. The view is valid until the next call of `insert`.
    bool find(std::string_view candidate, std::uint64_t hash, std::string_view& replacement) const noexcept;

    // Hints to the processor that `find` will soon read the slot of `hash`,
    // and then (once the slot is in its cache) has it load the entry in it:
    // an entry found among the first slots of its probe sequence.
    void prefetch_slot(std::uint64_t hash) const noexcept;
    void prefetch_entry(std::uint64_t hash) const noexcept;

    // Stores a replacement for a candidate that `find` did not find. Throws
    // std::bad_alloc when memory runs out.
    void insert(std::string_view candidate, std::uint64_t hash, std::string_view replacement);

private:
    struct Slot {
        std::uint32_t tag;  // the high half of the hash; 0 marks a free slot
        std::uint32_t offset;
        std::uint32_t key_size;
        std::uint32_t value_size;
    };

    void clear() noexcept;
    void grow();

    std::vector<Slot> slots_;
    std::vector<char> bytes_;
    std::size_t entries_ = 0;
    std::size_t counted_bytes_ = 0;  // bytes_ and a rough count of the overhead of each entry
};

// Shortens the names in `text` that were already demangled: removes `::h`
// and 16 lower-case hexadecimal digits that end a name, and the `[hex]`
// disambiguator of a crate name that begins a path. Returns false when there
// is nothing to shorten; otherwise `out` holds the shortened text.
bool shorten_names(std::string_view text, std::string& out);

class Rewriter {
public:
    // `shorten` asks for shorten_names on each piece before its symbols are
    // demangled; it also makes `:`, `[` and `]` bytes that are no separator.
    // `renderings`, when given, counts the renderings of this rewriter
    // together with those of others (the rewriters of one Scanner).
    Rewriter(bool include_hash, bool shorten, std::atomic<std::uint64_t>* renderings = nullptr) noexcept
        : include_hash_(include_hash), shorten_(shorten), renderings_(renderings ? *renderings : own_renderings_) {}
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // Writes `piece` rewritten, without its first `skip` bytes (separators
    // already written with the piece before, which give the context of what
    // follows them). Returns false as soon as the sink refuses. Throws
    // std::bad_alloc when memory runs out, CoreFault when the core reports
    // a fault.
    //
    // May be called again from inside `sink.write` by the same thread: the
    // cache is never held across a write, and a nested call gathers its
    // output in a buffer of its own. Two threads need two rewriters.
    bool rewrite(std::string_view piece, std::size_t skip, Sink& sink);

    // Writes the piece that `head` and `body` make together, rewritten, as
    // `rewrite` does, without copying `body`: only `head` and the bytes of
    // `body` up to its first separator are joined, and what follows is
    // rewritten in place (a piece cut at a separator is rewritten as its
    // parts are). The first `skip` bytes of `head` (or of `body`, when
    // `head` is empty) are context only. The output of the first part is
    // handed to the sink with that of the rest, in one write where the rest
    // has a candidate replaced, else in a write of its own before the rest.
    bool rewrite_joined(std::string_view head, std::size_t skip, std::string_view body, Sink& sink);

    // The index of the first or the last separator in `text`, or -1. A
    // separator is a byte that no candidate, no shortened name and nothing
    // whose presence decides whether a candidate counts can contain: the
    // stream is cut right after one.
    std::ptrdiff_t first_separator(std::string_view text) const noexcept;
    std::ptrdiff_t last_separator(std::string_view text) const noexcept;

    // The replacement of one candidate: the demangled form of what comes
    // before its `@` part (`@` or `@@` and letters, digits, `_` and `.`, from
    // its first `@` to its end) followed by that part; else its demangled
    // form, or the demangled form of a shorter extent (up to a `.` or `@`)
    // followed by the rest; else the candidate itself. Replaces the contents
    // of `out`. A legacy name of C++ (an element that begins with
    // `_GLOBAL__N`, no hash element) stays as it is, for a C++ demangler.
    //
    // Each extent is rendered at most once, and none whose failure follows
    // from the outcome of a longer one: a candidate whose rendering fails
    // costs one rendering, whatever its cut points.
    void replacement(std::string_view candidate, std::string& out) const;

    // How many times the core has rendered a text for this rewriter (and the
    // others that share its count).
    std::uint64_t renderings() const noexcept { return renderings_.load(std::memory_order_relaxed); }

private:
    // Gathers in `out` what is to be written; writes it when `finish` is
    // true (or when it grows large), else leaves it there for the next call.
    bool rewrite_into(std::string_view piece, std::size_t skip, Sink& sink, std::string& out, bool finish);

    // The buffers of a rewrite call.
    struct Buffers {
        std::string output;
        std::string shortened;
        std::string joined;
        std::string shortened_rest;
    };
    // Runs `work(Buffers&)`: with the buffers kept between calls, so that
    // their memory is reused, or, in a call from inside `sink.write` (which
    // the kept ones serve already), with buffers of its own.
    template <class Work>
    bool with_buffers(Work&& work);

    bool include_hash_;
    bool shorten_;
    ReplacementCache cache_;
    mutable std::atomic<std::uint64_t> own_renderings_{0};
    std::atomic<std::uint64_t>& renderings_;
    Buffers buffers_;
    bool buffers_in_use_ = false;
};

}  // namespace tolvimer::scan
