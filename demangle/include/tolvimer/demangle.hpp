// Public interface of the tolvimer demangler core.
//
// One call demangles one text: `tolvimer::demangle` appends the readable
// form of a Rust symbol (legacy `_ZN...E` or v0 `_R...`, with an optional
// `.llvm.` suffix and trailing text) to a text buffer of the caller's and
// returns the whole outcome. It neither allocates nor throws; the only
// memory that grows is whatever the caller's buffer chooses to grow. Its
// work is linear in the length of the text, whatever the text holds.
//
// [usage example: compiled and run by tests/core/header_example.cpp]
//     tolvimer::GrowableBuffer<256> out(/*alternate_form=*/true);
//     const tolvimer::DemangleOutcome outcome = tolvimer::demangle(text, out);
//     switch (outcome.status) {
//         case tolvimer::DemangleStatus::demangled:
//             use(out.view());
//             break;
//         case tolvimer::DemangleStatus::not_a_symbol:
//             use(text);  // not Rust: shown as it is
//             break;
//         default:  // malformed, too deep, too large, or out of memory
//             report(text, tolvimer::describe(outcome.status));
//             break;
//     }
// [end of usage example]
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tolvimer/internal/utf8.hpp"

namespace tolvimer {

// ---------------------------------------------------------------------------
// Limits

// Bytes of rendering output (error markers and placeholders included) that
// one symbol may produce before "{size limit reached}" ends it.
inline constexpr std::size_t OUTPUT_SIZE_LIMIT = 1000000;

// Levels of v0 paths, types, constants and back-reference jumps that may be
// open at once; one more ends the reading with "{recursion limit reached}".
inline constexpr std::uint32_t MAX_NESTING = 500;

// Code points one decoded punycode identifier may hold; a longer one is
// shown in its fallback form "punycode{...}".
inline constexpr std::size_t PUNYCODE_CAPACITY = 128;

// The work budget of a v0 rendering. Back-references let a short text
// render the same subtrees many times over, and OUTPUT_SIZE_LIMIT bounds
// only the work that writes output; so a rendering also counts the grammar
// steps it runs (nodes, identifiers, back-reference jumps, runs of digits,
// pieces written, characters quoted or decoded, and the code points that
// decoding a punycode identifier shifts to insert others, up to
// PUNYCODE_CAPACITY^2 / 2 for one identifier). The steps done through
// back-references (from a jump until it returns) may number
// WORK_BUDGET_BASE plus WORK_STEPS_PER_BYTE per byte of the v0 text; the
// step past that ends the rendering as the size limit does. A text read
// once, without back-references, never reaches the budget: it reads each
// character once (and a punycode identifier's decoding shifts fewer than
// PUNYCODE_CAPACITY code points per character of it), so its work is linear
// by construction. Every other piece of work is bounded by a constant per
// counted step or per byte of output, so the time of a call is linear in the
// length of its text.
inline constexpr std::uint64_t WORK_BUDGET_BASE = OUTPUT_SIZE_LIMIT;
inline constexpr std::uint64_t WORK_STEPS_PER_BYTE = 1;

constexpr std::uint64_t work_budget(std::size_t text_size) noexcept {
    return WORK_BUDGET_BASE + WORK_STEPS_PER_BYTE * std::uint64_t{text_size};
}

// ---------------------------------------------------------------------------
// Sinks

// Where a rendering is written. A sink exposes a window of writable memory,
// [next_, limit_): a piece that fits is copied there, and only a piece that
// does not fit reaches the virtual `overflow`, which grows the window,
// forwards the piece or refuses it. A refusal is final for the rendering:
// it stops at once and writes nothing after it.
//
// The window is the core's to use. Any call that writes may also write
// anywhere in [next_, limit_) beyond what it keeps (as scratch: a name is
// written in place and checked as it is written), so those bytes hold
// nothing a caller may rely on.
class OutputSink {
public:
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // True asks for the alternate form, which leaves out hashes, root
    // disambiguators and integer type suffixes.
    bool alternate_form() const noexcept { return alternate_form_; }

    // Appends a piece of UTF-8 text; false means the sink refused it, and
    // then nothing of the piece was written.
    [[nodiscard]] bool write_text(std::string_view piece) noexcept {
        if (piece.size() <= static_cast<std::size_t>(limit_ - next_)) {
            if (!piece.empty()) std::memcpy(next_, piece.data(), piece.size());
            next_ += piece.size();
            return true;
        }
        return overflow(piece);
    }

    // Appends one Unicode scalar value as UTF-8 (1 to 4 bytes).
    [[nodiscard]] bool write_char(char32_t c) noexcept {
        char bytes[4];
        return write_text(std::string_view(bytes, encode_utf8(c, bytes)));
    }

protected:
    explicit OutputSink(bool alternate_form) noexcept : alternate_form_(alternate_form) {}
    virtual ~OutputSink() = default;

    // Called with a piece that does not fit into [next_, limit_). Either
    // appends the whole piece (usually after moving the window) and returns
    // true, or appends nothing and returns false.
    virtual bool overflow(std::string_view piece) noexcept = 0;

    char* next_ = nullptr;   // where the next byte goes
    char* limit_ = nullptr;  // the end of the writable window

private:
    bool alternate_form_;
};

// A sink that keeps its text in one block of memory: the text is
// [begin_, next_), and the window [next_, limit_) follows it. This is what
// `demangle` writes into: it reads back what it wrote, and takes back
// whatever it wrote when the outcome has no text to give.
class TextBuffer : public OutputSink {
public:
    // The text: everything kept so far.
    std::string_view view() const noexcept {
        return std::string_view(begin_, static_cast<std::size_t>(next_ - begin_));
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(next_ - begin_); }
    void clear() noexcept { next_ = begin_; }
    // Keeps the first `size` bytes of the text (at most size()).
    void truncate(std::size_t size) noexcept {
        if (size < this->size()) next_ = begin_ + size;
    }

protected:
    explicit TextBuffer(bool alternate_form) noexcept : OutputSink(alternate_form) {}
    ~TextBuffer() override = default;

    char* begin_ = nullptr;
};

// A text buffer in an inline array of `InlineBytes` bytes first and on the
// heap once that is full. It refuses only when the heap refuses memory;
// `out_of_memory()` then tells so.
template <std::size_t InlineBytes>
class GrowableBuffer final : public TextBuffer {
public:
    explicit GrowableBuffer(bool alternate_form) noexcept : TextBuffer(alternate_form) {
        next_ = begin_ = inline_;
        limit_ = inline_ + InlineBytes;
    }
    ~GrowableBuffer() override {
        if (begin_ != inline_) std::free(begin_);
    }

    bool out_of_memory() const noexcept { return out_of_memory_; }

private:
    bool overflow(std::string_view piece) noexcept override;

    alignas(16) char inline_[InlineBytes];  // aligned: a reader may take the text a word at a time
    bool out_of_memory_ = false;
};

// ---------------------------------------------------------------------------
// The front door

// The mangling scheme of a recognised symbol.
enum class ManglingScheme : std::uint8_t { legacy, v0 };

enum class DemangleStatus : std::uint8_t {
    demangled,        // the buffer holds the readable form
    not_a_symbol,     // not a Rust symbol of either scheme
    invalid_syntax,   // a symbol, whose rendering met malformed input
    recursion_limit,  // a symbol nested deeper than MAX_NESTING levels
    size_limit,       // a symbol whose rendering passed OUTPUT_SIZE_LIMIT or its work budget
    out_of_memory,    // the buffer refused a piece (a GrowableBuffer: the heap refused memory)
    internal_fault,   // a renderer broke its contract: a bug of the core
};

struct DemangleOutcome {
    DemangleStatus status;
    // The scheme that recognised the text; meaningful for every status but
    // not_a_symbol.
    ManglingScheme scheme;

    bool demangled() const noexcept { return status == DemangleStatus::demangled; }
};

// Demangles `text` and appends its readable form to `out`, in the form that
// out.alternate_form() chooses.
//
// What `out` holds afterwards, past what it held before the call:
// - demangled: the readable form;
// - invalid_syntax, recursion_limit, size_limit: the rendering with the
//   error markers that decided the outcome ("{invalid syntax}",
//   "{recursion limit reached}", "{size limit reached}"; the first of those
//   present, in this order, gives the status, wherever it stands);
// - not_a_symbol, out_of_memory, internal_fault: nothing; `out` holds what
//   it held before.
// The window of `out` beyond its text may hold anything after any call.
//
// `text` may lie anywhere, in the memory of `out` too: in its text (an
// earlier result, `demangle(out.view(), out)` say) or in its window. Such a
// text is read twice, to measure the rendering and grow `out` once before
// the rendering starts, and the outcome and text are those of a text that
// lies apart. Only a text that runs across either end of that memory (the
// first byte of the text of `out`, the end of its window) is refused, with
// internal_fault and nothing written.
DemangleOutcome demangle(std::string_view text, TextBuffer& out) noexcept;

// A short text for each status: for the three errors, the stem of a message
// ("invalid syntax", "recursion limit reached", "size limit reached").
std::string_view describe(DemangleStatus status) noexcept;

// ---------------------------------------------------------------------------

template <std::size_t InlineBytes>
bool GrowableBuffer<InlineBytes>::overflow(std::string_view piece) noexcept {
    const std::size_t used = size();
    const std::size_t capacity = static_cast<std::size_t>(limit_ - begin_);
    std::size_t wanted = capacity * 2;
    if (wanted - used < piece.size()) wanted = used + piece.size();
    char* grown;
    if (begin_ == inline_) {
        grown = static_cast<char*>(std::malloc(wanted));
        if (grown != nullptr && used != 0) std::memcpy(grown, begin_, used);
    } else {
        grown = static_cast<char*>(std::realloc(begin_, wanted));
    }
    if (grown == nullptr) {
        out_of_memory_ = true;
        return false;
    }
    begin_ = grown;
    next_ = grown + used;
    limit_ = grown + wanted;
    std::memcpy(next_, piece.data(), piece.size());
    next_ += piece.size();
    return true;
}

}  // namespace tolvimer
