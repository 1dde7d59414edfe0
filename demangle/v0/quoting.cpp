#include "quoting.hpp"

#include <cstdint>

#include "unicode_tables.hpp"

namespace tolvimer::v0 {
namespace {

constexpr char32_t APOSTROPHE = U'\'';
constexpr char32_t DOUBLE_QUOTE = U'"';
constexpr char32_t BACKSLASH = U'\\';
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;
// Combining marks start at U+0300; below it the Grapheme_Extend rule does
// not apply.
constexpr char32_t FIRST_COMBINING_MARK = 0x0300;

// The letter of the fixed escape "\<letter>" for `c`, or 0 when `c` has none.
constexpr char32_t fixed_escape_letter(char32_t c) noexcept {
    switch (c) {
        case U'\0': return U'0';
        case U'\t': return U't';
        case U'\n': return U'n';
        case U'\r': return U'r';
        case DOUBLE_QUOTE: return DOUBLE_QUOTE;
        case APOSTROPHE: return APOSTROPHE;
        case BACKSLASH: return BACKSLASH;
        default: return 0;
    }
}

EscapedChar single(char32_t c) noexcept {
    EscapedChar out{};
    out.chars[0] = c;
    out.count = 1;
    return out;
}

// "\u{" + lowercase hexadecimal digits without leading zeros + "}". A code
// point has at most six digits, so the escape fits the ten slots.
EscapedChar code_point_escape(char32_t c) noexcept {
    EscapedChar out{};
    std::uint8_t n = 0;
    out.chars[n++] = BACKSLASH;
    out.chars[n++] = U'u';
    out.chars[n++] = U'{';
    int shift = 20;
    while (shift > 0 && (c >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) {
        const std::uint32_t digit = (static_cast<std::uint32_t>(c) >> shift) & 0xFu;
        out.chars[n++] = static_cast<char32_t>(digit < 10 ? U'0' + digit : U'a' + (digit - 10));
    }
    out.chars[n++] = U'}';
    out.count = n;
    return out;
}

}  // namespace

EscapedChar escape_char(char32_t c) noexcept {
    // Callers pass Unicode scalar values; anything beyond the code space
    // stands as U+FFFD rather than as bytes that are not UTF-8.
    if (c > MAX_CODE_POINT) c = REPLACEMENT_CHARACTER;

    if (const char32_t letter = fixed_escape_letter(c)) {
        EscapedChar out{};
        out.chars[0] = BACKSLASH;
        out.chars[1] = letter;
        out.count = 2;
        return out;
    }
    // Combining characters would attach to the quote or the previous
    // character, so they are escaped even though they are printable.
    if (c >= FIRST_COMBINING_MARK && is_grapheme_extend(c)) return code_point_escape(c);
    if (is_printable(c)) return single(c);
    return code_point_escape(c);
}

bool write_quoted_char(OutputSink& sink, char32_t quote, char32_t c) noexcept {
    const char32_t other_quote = quote == APOSTROPHE ? DOUBLE_QUOTE : APOSTROPHE;
    if (c == other_quote) return sink.write_char(c);
    const EscapedChar escaped = escape_char(c);
    for (std::uint8_t i = 0; i < escaped.count; ++i) {
        if (!sink.write_char(escaped.chars[i])) return false;
    }
    return true;
}

}  // namespace tolvimer::v0
