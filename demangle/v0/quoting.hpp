// Quoted char and str literals inside v0 constants: the fixed escapes, the
// code-point escape and the Unicode printability rules that choose between
// writing a character as it is and escaping it.
#pragma once

#include <cstdint>
#include <optional>

#include "tolvimer/demangle.hpp"

namespace tolvimer::v0 {

// The text that stands for one character inside a quoted literal: the
// character itself, a fixed escape such as \n, or \u{...}. At most ten
// characters. `c` is a Unicode scalar value; a value above U+10FFFF is
// treated as U+FFFD.
struct EscapedChar {
    char32_t chars[10];
    std::uint8_t count;
};

EscapedChar escape_char(char32_t c) noexcept;

// Writes one character of a literal quoted by `quote` (U+0027 or U+0022):
// the other quote bare, anything else through escape_char, each character of
// an escape as its own piece.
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
