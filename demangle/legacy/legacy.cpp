// Legacy names: `_ZN` { <decimal length> <element text> } `E` [suffix].
//
// Element texts are identifiers in which characters that identifiers cannot
// hold are escaped between `$` signs (`$LT$` for "<", `$u20$` for a space),
// and "::" inside an element is spelled `..`.
#include "legacy/legacy.hpp"

#include "lib/characters.hpp"

#include <cstring>

namespace tolvimer::legacy {
namespace {

bool is_hex_digit(char c) noexcept {
    return is_lower_hex_digit(c) || (c >= 'A' && c <= 'F');
}

// The length of the longest prefix of `text` without '$' and '.'. Element
// texts are mostly plain identifiers, so eight bytes are tested at a time
// for either character, with the usual test for a zero byte applied to the
// word XOR each character: the lowest flagged byte is the first match (a
// borrow can only flag bytes above a true match).
std::size_t plain_run(std::string_view text) noexcept {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    const auto matches = [](const char* at) noexcept {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        const std::uint64_t dollars = word ^ (ONES * '$');
        const std::uint64_t dots = word ^ (ONES * '.');
        return (((dollars - ONES) & ~dollars) | ((dots - ONES) & ~dots)) & HIGH_BITS;
    };
    const std::size_t size = text.size();
    if (size >= 8) {
        std::size_t run = 0;
        for (; size - run >= 8; run += 8) {
            if (const std::uint64_t found = matches(text.data() + run)) {
                return run + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
            }
        }
        if (run == size) return size;
        // The last eight bytes, overlapping bytes already known to be plain.
        const std::size_t last = size - 8;
        if (const std::uint64_t found = matches(text.data() + last)) {
            return last + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
        }
        return size;
    }
#endif
    std::size_t run = 0;
    while (run < text.size() && text[run] != '$' && text[run] != '.') ++run;
    return run;
}

// The code point of a `u` escape code (`u` and lowercase hex digits), when it
// names a printable Unicode scalar value; 0 otherwise (0 itself is a control
// character and never decoded).
char32_t code_point_escape(std::string_view code) noexcept {
    if (code.size() < 2 || code[0] != 'u') return 0;
    std::uint32_t value = 0;
    for (const char c : code.substr(1)) {
        if (!is_lower_hex_digit(c)) return 0;
        // Leading zeros are allowed in any number; once the value is past
        // the Unicode range, it only needs to stay past it.
        if (value < 0x110000) value = value * 16 + lower_hex_value(c);
    }
    if (value >= 0x110000) return 0;
    if (value >= 0xD800 && value <= 0xDFFF) return 0;
    if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return 0;
    return value;
}

// What a `$code$` escape stands for, or an empty view when `code` is not one
// of the named escapes.
std::string_view named_escape(std::string_view code) noexcept {
    if (code.size() == 1) return code[0] == 'C' ? "," : "";
    if (code.size() != 2) return "";
    if (code == "SP") return "@";
    if (code == "BP") return "*";
    if (code == "RF") return "&";
    if (code == "LT") return "<";
    if (code == "GT") return ">";
    if (code == "LP") return "(";
    if (code == "RP") return ")";
    return "";
}

// Writes one element text with its escapes and `..` decoded.
bool render_element(std::string_view text, OutputSink& sink) noexcept {
    if (text.size() > 1 && text[0] == '_' && text[1] == '$') text.remove_prefix(1);
    while (!text.empty()) {
        if (text[0] == '$') {
            const std::size_t close = text.find('$', 1);
            if (close == std::string_view::npos) return sink.write_text(text);
            const std::string_view code = text.substr(1, close - 1);
            if (const std::string_view named = named_escape(code); !named.empty()) {
                if (!sink.write_text(named)) return false;
            } else if (const char32_t c = code_point_escape(code); c != 0) {
                if (!sink.write_char(c)) return false;
            } else {
                // An escape that is not understood ends decoding: the rest of
                // the element is shown as it stands.
                return sink.write_text(text);
            }
            text.remove_prefix(close + 1);
        } else if (text[0] == '.') {
            if (text.size() > 1 && text[1] == '.') {
                if (!sink.write_text("::")) return false;
                text.remove_prefix(2);
            } else {
                if (!sink.write_text(".")) return false;
                text.remove_prefix(1);
            }
        } else {
            const std::size_t run = plain_run(text);
            if (!sink.write_text(text.substr(0, run))) return false;
            text.remove_prefix(run);
        }
    }
    return true;
}

}  // namespace

bool is_hash_element(std::string_view element) noexcept {
    if (element.empty() || element[0] != 'h') return false;
    for (const char c : element.substr(1)) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

std::optional<LegacyParse> parse_legacy(std::string_view body) noexcept {
    if (!is_all_ascii(body) || body.empty()) return std::nullopt;
    std::size_t pos = 0;
    std::uint64_t count = 0;
    while (body[pos] != 'E') {
        if (!is_decimal_digit(body[pos])) return std::nullopt;
        std::uint64_t length = 0;
        do {
            const auto digit = static_cast<std::uint64_t>(body[pos] - '0');
            // A length past the body fails below whatever digits follow; stopping
            // here also keeps the value far from overflowing.
            if (length > body.size()) return std::nullopt;
            length = length * 10 + digit;
            if (++pos == body.size()) return std::nullopt;
        } while (is_decimal_digit(body[pos]));
        // The element text, and at least one character after it (the next
        // length or the `E`).
        if (length >= body.size() - pos) return std::nullopt;
        pos += static_cast<std::size_t>(length);
        ++count;
    }
    return LegacyParse{count, body.substr(pos + 1)};
}

bool render_legacy(std::string_view body, std::uint64_t element_count, bool alternate_form, OutputSink& sink) noexcept {
    std::string_view rest = body;
    for (std::uint64_t i = 0; i < element_count; ++i) {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (is_decimal_digit(rest[digits])) {
            length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
            ++digits;
        }
        const std::string_view element = rest.substr(digits, length);
        rest.remove_prefix(digits + length);

        if (alternate_form && i + 1 == element_count && is_hash_element(element)) break;
        if (i != 0 && !sink.write_text("::")) return false;
        if (!render_element(element, sink)) return false;
    }
    return true;
}

}  // namespace tolvimer::legacy
