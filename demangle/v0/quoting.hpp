// Quoted char and str literals inside v0 constants: the fixed escapes, the
// code-point escape and the Unicode rules that choose between writing a
// character as it is and escaping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tolvimer/demangle.hpp"

namespace tolvimer::v0 {

// The most bytes that one character takes inside a quoted literal:
// "\u{10ffff}".
inline constexpr std::size_t MAX_QUOTED_CHAR_BYTES = 10;

// Writes the text that stands for `c` inside a literal quoted by `quote`
// (U+0027 or U+0022) to `out`, which has room for MAX_QUOTED_CHAR_BYTES, and
// returns its end: the other quote bare, a fixed escape such as \n, the
// character itself when it is shown as it is (see is_shown_as_is), else
// \u{...}. `c` is a Unicode scalar value; a value above U+10FFFF is treated
// as U+FFFD.
char* quote_char(char32_t quote, char32_t c, char* out) noexcept;

// Writes one character of a literal quoted by `quote` as quote_char makes
// it: in place when the sink's window has room for any character, else
// piece by piece as the sink takes them (the character itself as one piece,
// each character of an escape as its own), so that the output is the same
// either way, also where the size limit cuts it.
[[nodiscard]] bool write_quoted_char(OutputSink& sink, char32_t quote, char32_t c) noexcept;

// Writes `quote`, the characters that `next()` yields until it yields
// nothing, each quoted, and `quote` again. `next` returns
// std::optional<char32_t>.
template <typename NextChar>
[[nodiscard]] bool render_quoted(OutputSink& sink, char32_t quote, NextChar&& next) noexcept {
    if (!sink.write_char(quote)) return false;
    while (const std::optional<char32_t> c = next()) {
        if (!write_quoted_char(sink, quote, *c)) return false;
    }
    return sink.write_char(quote);
}

}  // namespace tolvimer::v0
