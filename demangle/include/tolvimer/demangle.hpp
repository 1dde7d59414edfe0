// Public interface of the tolvimer demangler core.
//
// A caller recognises a text with `recognize_symbol` and, when it is a Rust
// symbol, renders it with `render_symbol` into an `OutputSink` of its own.
// Neither call allocates or throws; the only memory that grows is whatever
// the caller's sink chooses to grow. The work of a call is linear in the
// length of the text: a rendering that would take longer (v0
// back-references can make a short text describe a huge name) ends as at
// the output size limit.
//
//     tolvimer::GrowableBuffer<256> out(/*alternate_form=*/true);
//     if (auto symbol = tolvimer::recognize_symbol(text)) {
//         tolvimer::render_symbol(*symbol, out);
//         use(out.view());
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvimer {

// Bytes of rendering output (markers and placeholders included) that one
// symbol may produce before "{size limit reached}" ends it.
inline constexpr std::size_t OUTPUT_SIZE_LIMIT = 1000000;

// Where every renderer writes. A sink exposes a window of writable memory;
// pieces that fit are copied in inline, and only a piece that does not fit
// reaches the virtual `overflow`, which grows the window, forwards the piece
// or refuses it. A refusal is final for the pass: renderers stop at once and
// write nothing after it.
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
            copy_piece(next_, piece.data(), piece.size());
            next_ += piece.size();
            return true;
        }
        return overflow(piece);
    }

    // Appends `piece` when it fits into the window as it stands, and returns
    // false, having written nothing, when it does not: a caller's fast path,
    // which goes through write_text when this fails.
    [[nodiscard]] bool write_within_window(std::string_view piece) noexcept {
        if (piece.size() > static_cast<std::size_t>(limit_ - next_)) return false;
        copy_piece(next_, piece.data(), piece.size());
        next_ += piece.size();
        return true;
    }

    // The same for two pieces, one after the other, when both fit.
    [[nodiscard]] bool write_within_window(std::string_view first, std::string_view second) noexcept {
        if (first.size() + second.size() > static_cast<std::size_t>(limit_ - next_)) return false;
        // The window moves on before the copies: nothing is read back after
        // a copy that is a call.
        char* const to = next_;
        next_ = to + first.size() + second.size();
        copy_piece(to, first.data(), first.size());
        copy_piece(to + first.size(), second.data(), second.size());
        return true;
    }

    // The same for a `second` of at most 16 bytes with 16 bytes readable
    // from its start, when the window has room for `first` and 16 bytes:
    // the 16 are copied whole, those past `second` into room the window
    // still offers (later writes overwrite them). False, having written
    // nothing, when the room is not there.
    [[nodiscard]] bool write_within_window_padded(std::string_view first, std::string_view second) noexcept {
        if (first.size() + 16 > static_cast<std::size_t>(limit_ - next_)) return false;
        char* const to = next_;
        next_ = to + first.size() + second.size();
        copy_piece(to, first.data(), first.size());
        std::memcpy(to + first.size(), second.data(), 16);
        return true;
    }

    // Appends one code point as UTF-8 (1 to 4 bytes). The caller passes a
    // Unicode scalar value.
    [[nodiscard]] bool write_char(char32_t c) noexcept {
        char bytes[4];
        return write_text(std::string_view(bytes, encode_utf8(c, bytes)));
    }

    static std::size_t encode_utf8(char32_t c, char* out) noexcept {
        if (c < 0x80) {
            out[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
        return 4;
    }

    // Copies `size` bytes. A piece of a size known at compile time (a
    // literal) becomes a plain store; the others are mostly a few bytes long
    // and are copied without a call into the library's memcpy.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    static inline void copy_piece(char* to, const char* from, std::size_t size) noexcept {
#if defined(__GNUC__)
        if (__builtin_constant_p(size)) {
            std::memcpy(to, from, size);
            return;
        }
#endif
        copy_variable_piece(to, from, size);
    }

    // Short pieces with at most two overlapping loads and stores of a
    // power-of-two width. Kept out of line: one copy serves every caller.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    static void copy_variable_piece(char* to, const char* from, std::size_t size) noexcept {
        if (size > 16) {
            std::memcpy(to, from, size);
        } else if (size >= 8) {
            copy_overlapping<std::uint64_t>(to, from, size);
        } else if (size >= 4) {
            copy_overlapping<std::uint32_t>(to, from, size);
        } else if (size != 0) {
            to[0] = from[0];
            to[size / 2] = from[size / 2];
            to[size - 1] = from[size - 1];
        }
    }

protected:
    explicit OutputSink(bool alternate_form) noexcept : alternate_form_(alternate_form) {}
    virtual ~OutputSink() = default;

    // Called with a piece that does not fit into [next_, limit_). Either
    // appends the whole piece (usually after moving the window) and returns
    // true, or appends nothing and returns false.
    virtual bool overflow(std::string_view piece) noexcept = 0;

    char* next_ = nullptr;  // where the next byte goes
    // End of the writable window. The bytes from next_ on are not output:
    // a write may use them as scratch (see write_within_window_padded).
    char* limit_ = nullptr;

private:
    // The first and the last sizeof(Word) bytes of a piece of sizeof(Word)
    // to 2 * sizeof(Word) bytes.
    template <typename Word>
    static void copy_overlapping(char* to, const char* from, std::size_t size) noexcept {
        Word head;
        Word tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
        std::memcpy(to, &head, sizeof head);
        std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
    }

    // The core's size-limiting sink writes straight into its target's
    // window, clamped to the bytes still allowed.
    friend class SizeLimitedFmtAdapter;
    bool alternate_form_;
};

// A sink that keeps everything written, in an inline buffer of `InlineBytes`
// bytes first and on the heap once that is full. It refuses only when the
// heap refuses memory; `out_of_memory()` then tells so.
template <std::size_t InlineBytes>
class GrowableBuffer final : public OutputSink {
public:
    explicit GrowableBuffer(bool alternate_form) noexcept : OutputSink(alternate_form) {
        next_ = begin_ = inline_;
        limit_ = inline_ + InlineBytes;
    }
    ~GrowableBuffer() override {
        if (begin_ != inline_) std::free(begin_);
    }

    std::string_view view() const noexcept {
        return std::string_view(begin_, static_cast<std::size_t>(next_ - begin_));
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(next_ - begin_); }
    bool out_of_memory() const noexcept { return out_of_memory_; }
    void clear() noexcept { next_ = begin_; }

private:
    bool overflow(std::string_view piece) noexcept override;

    alignas(16) char inline_[InlineBytes];  // aligned: CPython decodes the result a word at a time
    char* begin_;
    bool out_of_memory_ = false;
};

// The mangling scheme a recognised symbol uses.
enum class ManglingScheme : std::uint8_t { legacy, v0 };

class SymbolRecognizer;

// A recognised Rust symbol. Only `recognize_symbol` makes one, so that
// `render_symbol` can rely on what recognition checked; every view points
// into the text given to `recognize_symbol`, which must outlive the
// rendering.
class DemangledSymbol {
public:
    ManglingScheme scheme() const noexcept { return scheme_; }
    // The name after its prefix (and without an `.llvm.` suffix): for a
    // legacy name the element list with its `E` and what follows, for a v0
    // name everything after `_R`.
    std::string_view name_text() const noexcept { return name_text_; }
    // Empty, or `.` followed by visible ASCII: written after the rendering.
    std::string_view trailing_text() const noexcept { return trailing_text_; }

private:
    friend class SymbolRecognizer;
    DemangledSymbol() noexcept = default;

    ManglingScheme scheme_ = ManglingScheme::legacy;
    std::string_view name_text_;
    std::string_view trailing_text_;
};

// Decides whether `text` is a Rust symbol (legacy or v0, with an optional
// `.llvm.` suffix and trailing text). Reads the text in place.
std::optional<DemangledSymbol> recognize_symbol(std::string_view text) noexcept;

enum class RenderStatus : std::uint8_t {
    complete,          // everything was written (possibly with error markers)
    refused,           // the caller's sink refused a piece
    broken_invariant,  // a renderer reported success after a refusal: a bug
};

// Writes the readable form of `symbol` into `sink`: the rendering (cut off
// by "{size limit reached}" past OUTPUT_SIZE_LIMIT bytes, or when a v0 name
// would take more than its work budget of grammar steps), then the trailing
// text. The sink's `alternate_form` chooses the form.
RenderStatus render_symbol(const DemangledSymbol& symbol, OutputSink& sink) noexcept;

enum class OnePassResult : std::uint8_t {
    not_a_symbol,  // recognize_symbol fails on the text; the sink may hold a partial rendering
    rendered,      // the sink holds what render_symbol writes, which completed
    undecided,     // the sink refused a piece (or a renderer broke its contract): discard
                   // what the sink holds and use the two calls
};

// Recognition and rendering in one go, with the outcome of recognize_symbol
// followed by render_symbol, for a sink that can be emptied when the answer
// is `undecided`. A legacy name is checked and rendered in one reading. The
// validation pass that recognize_symbol runs over a v0 name reads the same
// grammar as the rendering, so a rendering that ends without an error marker
// and within the size limit already proves the name well-formed: such a name
// is read once instead of twice. A v0 rendering that met an error or the size
// limit is kept, and only the validation pass runs after it, to decide
// whether the text is a symbol at all.
OnePassResult demangle_in_one_pass(std::string_view text, OutputSink& sink) noexcept;

// The error markers that the renderers write into the output.
inline constexpr std::string_view INVALID_SYNTAX_MARKER = "{invalid syntax}";
inline constexpr std::string_view RECURSION_LIMIT_MARKER = "{recursion limit reached}";
inline constexpr std::string_view SIZE_LIMIT_MARKER = "{size limit reached}";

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
