#include "quoting.hpp"

#include <cstdint>

#include "lib/fast_paths.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/internal/utf8.hpp"
#include "unicode_tables.hpp"

namespace tolvimer::v0 {
namespace {

constexpr char32_t APOSTROPHE = U'\'';
constexpr char32_t DOUBLE_QUOTE = U'"';
constexpr char32_t BACKSLASH = U'\\';
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// The letter of the fixed escape "\<letter>" for `c`, or 0 when `c` has none.
constexpr char fixed_escape_letter(char32_t c) noexcept {
    switch (c) {
        case U'\0': return '0';
        case U'\t': return 't';
        case U'\n': return 'n';
        case U'\r': return 'r';
        case DOUBLE_QUOTE: return '"';
        case APOSTROPHE: return '\'';
        case BACKSLASH: return '\\';
        default: return 0;
    }
}

// "\u{" + lowercase hexadecimal digits without leading zeros + "}". A code
// point has at most six digits, so the escape takes at most ten bytes.
char* code_point_escape(char32_t c, char* out) noexcept {
    *out++ = '\\';
    *out++ = 'u';
    *out++ = '{';
    int shift = 20;
    while (shift > 0 && (c >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) {
        const std::uint32_t digit = (static_cast<std::uint32_t>(c) >> shift) & 0xFu;
        *out++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    }
    *out++ = '}';
    return out;
}

}  // namespace

char* quote_char(char32_t quote, char32_t c, char* out) noexcept {
    // The common case first: printable ASCII other than the backslash and
    // the quote, written as it is.
    if (c >= 0x20 && c < 0x7F && c != BACKSLASH && c != quote) {
        *out = static_cast<char>(c);
        return out + 1;
    }
    // Callers pass Unicode scalar values; anything beyond the code space
    // stands as U+FFFD rather than as bytes that are not UTF-8.
    if (c > MAX_CODE_POINT) c = REPLACEMENT_CHARACTER;
    if (const char letter = fixed_escape_letter(c)) {
        out[0] = '\\';
        out[1] = letter;
        return out + 2;
    }
    if (is_shown_as_is(c)) return out + encode_utf8(c, out);
    return code_point_escape(c, out);
}

bool write_quoted_char(OutputSink& sink, char32_t quote, char32_t c) noexcept {
    // Fast path of the writes below, the same output: the quoted character
    // straight into the window when it has room for the longest one.
    if (fast::window && SizeLimitedFmtAdapter::room_of(sink) >= MAX_QUOTED_CHAR_BYTES) {
        char* const out = SizeLimitedFmtAdapter::cursor_of(sink);
        SizeLimitedFmtAdapter::advance_to(sink, quote_char(quote, c, out));
        return true;
    }
    char text[MAX_QUOTED_CHAR_BYTES];
    const char* const end = quote_char(quote, c, text);
    // An escape is ASCII and starts with the backslash; anything else is the
    // character itself.
    if (text[0] != '\\') return sink.write_text(std::string_view(text, static_cast<std::size_t>(end - text)));
    for (const char* piece = text; piece != end; ++piece) {
        if (!sink.write_text(std::string_view(piece, 1))) return false;
    }
    return true;
}

}  // namespace tolvimer::v0
