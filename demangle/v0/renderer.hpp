// The v0 reader: cursor, reading primitives, the renderer record shared by
// every v0 grammar step, and the error protocol.
//
// A v0 symbol is read and written in one left-to-right pass; there is no
// syntax tree. The same grammar functions run twice over a symbol: once
// without a sink (validation: back-references are checked but not followed,
// lifetimes are not named, punycode is not decoded) and once with the sink.
//
// Every rendering step returns `true` for success (also after it recorded a
// syntax error, which shows in the output as a marker) and `false` when the
// sink refused a write; a refusal ends the pass at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer::v0 {

// Levels of paths, types, constants and back-reference jumps that may be open
// at once.
inline constexpr std::uint32_t MAX_NESTING = 500;

enum class V0Error : std::uint8_t {
    InvalidSyntax,   // the text does not follow the grammar here
    RecursionLimit,  // one more level would exceed MAX_NESTING
};

constexpr std::string_view marker_of(V0Error error) noexcept {
    return error == V0Error::InvalidSyntax ? INVALID_SYNTAX_MARKER : RECURSION_LIMIT_MARKER;
}

// A value read from the text, or the error that stopped the read.
template <typename T>
class V0Read {
public:
    V0Read(T value) noexcept : value_(value), ok_(true) {}          // NOLINT: implicit by design
    V0Read(V0Error error) noexcept : error_(error), ok_(false) {}   // NOLINT: implicit by design
    bool ok() const noexcept { return ok_; }
    T value() const noexcept { return value_; }
    V0Error error() const noexcept { return error_; }

private:
    T value_{};
    V0Error error_ = V0Error::InvalidSyntax;
    bool ok_;
};

// An identifier: plain characters, and for `u`-flagged identifiers the
// punycode-encoded remainder after the last `_`.
struct V0Identifier {
    std::string_view ascii_part;
    std::string_view punycode_part;
    bool empty() const noexcept { return ascii_part.empty() && punycode_part.empty(); }
};

// The reading position over the v0 text (everything after the prefix).
struct V0Cursor {
    std::string_view text;
    std::size_t position = 0;
    std::uint32_t nesting = 0;

    bool at_end() const noexcept { return position >= text.size(); }

    // The next character, or 0 at the end (the text never holds a NUL that
    // a grammar rule would accept).
    char peek_byte() const noexcept { return at_end() ? '\0' : text[position]; }

    V0Read<char> take_byte() noexcept {
        if (at_end()) return V0Error::InvalidSyntax;
        return text[position++];
    }

    bool take_if(char c) noexcept {
        if (!at_end() && text[position] == c) {
            ++position;
            return true;
        }
        return false;
    }

    V0Read<std::uint64_t> read_base62() noexcept;
    // 0 when the next character is not `tag`; else read_base62() + 1.
    V0Read<std::uint64_t> read_tagged_base62(char tag) noexcept;
    V0Read<V0Identifier> read_identifier() noexcept;
    // Called just after a `B`; returns the cursor to jump to.
    V0Read<V0Cursor> read_backref_target() noexcept;

    // Opens one nesting level; fails past MAX_NESTING (the level stays
    // counted, which does not matter since the cursor is then discarded).
    bool enter_level() noexcept { return ++nesting <= MAX_NESTING; }
    void leave_level() noexcept { --nesting; }
};

// Everything a v0 grammar step works with: the cursor (or the error that
// replaced it), the sink (absent in the validation pass and while an
// implementation path is read detached) and the lifetimes bound by the
// enclosing binders.
class V0Renderer {
public:
    V0Renderer(std::string_view text, OutputSink* output) noexcept : sink(output) { cursor_.text = text; }

    OutputSink* sink;
    std::uint32_t bound_lifetimes = 0;

    bool has_error() const noexcept { return failed_; }
    V0Error error() const noexcept { return error_; }

    // The cursor; only meaningful while !has_error().
    V0Cursor& cursor() noexcept { return cursor_; }

    // The next character if the renderer holds a cursor, else 0.
    char peek() const noexcept { return failed_ ? '\0' : cursor_.peek_byte(); }
    // Consumes `c` if the renderer holds a cursor and `c` comes next.
    bool take_if(char c) noexcept { return !failed_ && cursor_.take_if(c); }

    bool alternate_form() const noexcept { return sink != nullptr && sink->alternate_form(); }

    // Writing; each is a no-op that succeeds when there is no sink.
    [[nodiscard]] bool write(std::string_view piece) noexcept {
        return sink == nullptr || sink->write_text(piece);
    }
    [[nodiscard]] bool write_char(char32_t c) noexcept {
        return sink == nullptr || sink->write_char(c);
    }
    [[nodiscard]] bool write_decimal(std::uint64_t value) noexcept;
    [[nodiscard]] bool write_hex(std::uint64_t value) noexcept;
    [[nodiscard]] bool write_placeholder() noexcept { return write("?"); }

    // The error protocol: write the marker (if there is a sink), then hold the
    // error instead of the cursor. If the sink refuses the marker, the error
    // is not recorded and the refusal is returned.
    [[nodiscard]] bool record_error(V0Error error) noexcept {
        if (!write(marker_of(error))) return false;
        failed_ = true;
        error_ = error;
        return true;
    }

    // Reads a back-reference (the `B` is consumed) and, when there is a sink,
    // runs `step` at its target; afterwards reading goes on after the
    // back-reference, whatever happened at the target.
    template <typename Step>
    [[nodiscard]] bool follow_backref(Step&& step) noexcept {
        const V0Read<V0Cursor> target = cursor_.read_backref_target();
        if (!target.ok()) return record_error(target.error());
        if (sink == nullptr) return true;
        const V0Cursor kept = cursor_;
        cursor_ = target.value();
        const bool written = step();
        cursor_ = kept;
        failed_ = false;
        return written;
    }

private:
    V0Cursor cursor_;
    bool failed_ = false;
    V0Error error_ = V0Error::InvalidSyntax;
};

// Returns from the enclosing step when a write or sub-step was refused.
#define TOLVIMER_TRY(expr)          \
    do {                            \
        if (!(expr)) return false;  \
    } while (false)

// Grammar steps, one file each: paths.cpp, types.cpp, constants.cpp,
// punycode.cpp.

// <path> in value position (generic arguments introduced by "::<") or not.
[[nodiscard]] bool render_path(V0Renderer& r, bool value_position) noexcept;
// <generic-arg>* `E`, separated by ", ".
[[nodiscard]] bool render_generic_args(V0Renderer& r) noexcept;
// <generic-arg> = <lifetime> | `K` <const> | <type>
[[nodiscard]] bool render_generic_arg(V0Renderer& r) noexcept;
// A lifetime by its de Bruijn index: 0 is '_, 1 the innermost bound one.
[[nodiscard]] bool render_lifetime(V0Renderer& r, std::uint64_t index) noexcept;
// The name of the basic type a lower-case letter stands for (integer
// constants use them as suffixes), or an empty view.
std::string_view basic_type_name(char tag) noexcept;
// <type>
[[nodiscard]] bool render_type(V0Renderer& r) noexcept;
// <const>; `as_argument` sets aggregates apart with braces.
[[nodiscard]] bool render_constant(V0Renderer& r, bool as_argument) noexcept;
// Writes an identifier, decoding punycode (or showing "punycode{...}").
[[nodiscard]] bool render_identifier(const V0Identifier& id, OutputSink& sink) noexcept;

}  // namespace tolvimer::v0
