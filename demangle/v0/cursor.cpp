// Reading primitives of the v0 grammar: base-62 numbers, decimal lengths,
// identifiers and back-reference targets.
#include <array>
#include <cstdint>
#include <cstring>

#include "lib/characters.hpp"
#include "tolvimer/bytes.hpp"
#include "v0/cursor.hpp"

namespace tolvimer::v0 {
namespace {

// Significant digits that cannot overflow 64 bits: 62^10 < 2^64 (and the
// + 1 of the encoding stays below 2^64 - 1 as well), 10^18 * 10 + 9 < 2^64.
constexpr std::size_t SAFE_BASE62_DIGITS = 10;
constexpr std::size_t SAFE_DECIMAL_DIGITS = 18;
// A value that a further base-62 digit, whatever it is, cannot overflow.
constexpr std::uint64_t MAX_PLAIN_BASE62_PREFIX = (UINT64_MAX - 61) / 62;

}  // namespace

// <base-62-number> = { <0-9a-zA-Z> } "_"   ("_" is 0, "0_" is 1, ...)
V0Read<std::uint64_t> V0Cursor::read_long_base62() noexcept {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + position;
    if (p == end) return V0Error::InvalidSyntax;
    if (*p == '_') {
        ++position;
        return std::uint64_t{0};
    }
    // Leading zeros add nothing to the value.
    if (*p == '0') p = begin + skip_zero_digits(text, position);
    // The first SAFE_BASE62_DIGITS significant digits cannot overflow.
    const char* const safe_end = static_cast<std::size_t>(end - p) > SAFE_BASE62_DIGITS ? p + SAFE_BASE62_DIGITS : end;
    std::uint64_t value = 0;
    // Two digits at a time while both are digits (a disambiguator is a hash
    // of eleven digits or so), then one at a time.
    const char* const last_safe = safe_end - 1;  // p != end, so safe_end > p
    while (p < last_safe) {
        const std::uint8_t first = BASE62_VALUES[static_cast<unsigned char>(p[0])];
        const std::uint8_t second = BASE62_VALUES[static_cast<unsigned char>(p[1])];
        if ((first | second) >= 64) break;
        value = value * (62 * 62) + first * std::uint64_t{62} + second;
        p += 2;
    }
    std::uint8_t digit = BASE62_INVALID;
    while (p != safe_end && (digit = BASE62_VALUES[static_cast<unsigned char>(*p)]) < BASE62_END) {
        value = value * 62 + digit;
        ++p;
    }
    if (p == safe_end) {
        // More digits than can be added without checking, or the end.
        for (;;) {
            if (p == end) return V0Error::InvalidSyntax;
            digit = BASE62_VALUES[static_cast<unsigned char>(*p)];
            if (digit >= BASE62_END) break;
            // Only a value this large can overflow; the exact check divides.
            if (value > MAX_PLAIN_BASE62_PREFIX && value > (UINT64_MAX - digit) / 62) return V0Error::InvalidSyntax;
            value = value * 62 + digit;
            ++p;
        }
    }
    if (digit != BASE62_END) return V0Error::InvalidSyntax;
    position = static_cast<std::size_t>(p + 1 - begin);
    if (value == UINT64_MAX) return V0Error::InvalidSyntax;
    return value + 1;
}

// [<tag> <base-62-number>]   (absent is 0, "<tag>_" is 1, ...)
// A tagged number is most often a crate's disambiguator, a hash of eleven
// digits or so: read_long_base62 reads it without first trying the short
// forms.
V0Read<std::uint64_t> V0Cursor::read_tagged_base62(char tag) noexcept {
    if (!take_if(tag)) return std::uint64_t{0};
    const V0Read<std::uint64_t> number = read_long_base62();
    if (!number.ok()) return number;
    if (number.value() == UINT64_MAX) return V0Error::InvalidSyntax;
    return number.value() + 1;
}

namespace {

// Whether eleven digits that start with the digit of value `first`, then
// `second`, stay below `lY` (see read_short_tagged_number).
inline bool eleven_digits_fit(std::uint8_t first, char second) noexcept {
    return first < 21 || (first == 21 && BASE62_VALUES[static_cast<unsigned char>(second)] < 60);
}

// <tag> <base-62-number> of at most eleven digits with no leading zero.
// Eleven digits below `lY` and nine more stay below
// 21 * 62^10 + 60 * 62^9 < 2^64 - 2: the value and the two that the
// encodings add fit. With `value`, also forms the value that
// read_tagged_base62 would give.
template <bool WithValue>
bool read_short_tagged_number(V0Cursor& cursor, char tag, std::uint64_t* value) noexcept {
    const std::string_view text = cursor.text;
    const char* const begin = text.data() + cursor.position;
    const char* const end = text.data() + text.size();
    if (end - begin < 3 || begin[0] != tag) return false;
    const std::uint8_t first = BASE62_VALUES[static_cast<unsigned char>(begin[1])];
    if (first == 0 || first >= BASE62_END) return false;
#if TOLVIMER_SSE2
    // Fast path of the digit loop below, the same digits read (the portable
    // build leaves it out): with sixteen characters after the tag in the
    // text, the run of digits is measured in one block, the first of them
    // that is not a digit.
    if (end - begin > 16) {
        const std::size_t count = base62_digits_in_block(begin + 1);
        if (count > 11 || begin[1 + count] != '_') return false;
        if (count == 11 && !eleven_digits_fit(first, begin[2])) return false;
        if constexpr (WithValue) {
            // Valued two digits at a time; all of them are known to be digits.
            std::uint64_t digits = first;
            std::size_t i = 2;
            for (; i < count; i += 2) {
                digits = digits * (62 * 62) + BASE62_VALUES[static_cast<unsigned char>(begin[i])] * std::uint64_t{62} +
                         BASE62_VALUES[static_cast<unsigned char>(begin[i + 1])];
            }
            if (i == count) digits = digits * 62 + BASE62_VALUES[static_cast<unsigned char>(begin[i])];
            *value = digits + 2;
        }
        cursor.position += 2 + count;
        return true;
    }
#endif
    std::uint64_t digits = first;
    // Up to ten digits after the first, two at a time while both are digits.
    const char* const limit = end - begin > 12 ? begin + 12 : end;
    const char* p = begin + 2;
    while (limit - p >= 2) {
        const std::uint8_t high = BASE62_VALUES[static_cast<unsigned char>(p[0])];
        const std::uint8_t low = BASE62_VALUES[static_cast<unsigned char>(p[1])];
        if ((high | low) >= BASE62_END) break;
        if constexpr (WithValue) digits = digits * (62 * 62) + high * std::uint64_t{62} + low;
        p += 2;
    }
    if (p != limit) {
        const std::uint8_t last = BASE62_VALUES[static_cast<unsigned char>(*p)];
        if (last < BASE62_END) {
            if constexpr (WithValue) digits = digits * 62 + last;
            ++p;
        }
    }
    if (p == end || *p != '_') return false;
    if (p - begin == 12 && !eleven_digits_fit(first, begin[2])) return false;
    cursor.position = static_cast<std::size_t>(p + 1 - text.data());
    // "_" is 0 and "0_" is 1 in a number, and a tagged number adds 1.
    if constexpr (WithValue) *value = digits + 2;
    return true;
}

}  // namespace

bool V0Cursor::skip_tagged_base62(char tag) noexcept {
    return read_short_tagged_number<false>(*this, tag, nullptr);
}

bool V0Cursor::read_short_tagged_base62(char tag, std::uint64_t& value) noexcept {
    return read_short_tagged_number<true>(*this, tag, &value);
}

// <identifier> = ["u"] <decimal-number> ["_"] <bytes>
V0Read<V0Identifier> V0Cursor::read_identifier() noexcept {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + position;
    // The common shape first.
    std::string_view name;
    if (const std::size_t taken = read_short_identifier(p, end, name); taken != 0) {
        position += taken;
        return V0Identifier{name, false};
    }
    const bool punycode = p != end && *p == 'u';
    if (punycode) ++p;

    if (p == end || !is_decimal_digit(*p)) return V0Error::InvalidSyntax;
    // A length that begins with 0 is 0 and ends there.
    std::uint64_t length = static_cast<std::uint64_t>(*p++ - '0');
    if (length != 0) {
        std::size_t digits = 1;
        while (p != end && is_decimal_digit(*p)) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            if (++digits > SAFE_DECIMAL_DIGITS && length > (UINT64_MAX - digit) / 10) return V0Error::InvalidSyntax;
            length = length * 10 + digit;
            ++p;
        }
    }
    if (p != end && *p == '_') ++p;
    if (length > static_cast<std::uint64_t>(end - p)) return V0Error::InvalidSyntax;
    const std::string_view chars(p, static_cast<std::size_t>(length));
    position = static_cast<std::size_t>(p - begin) + chars.size();

    // A `u`-flagged identifier needs a non-empty punycode part: its
    // characters must not be empty or end with the `_` that would set it off.
    if (punycode && (chars.empty() || chars.back() == '_')) return V0Error::InvalidSyntax;
    return V0Identifier{chars, punycode};
}

V0BackrefChain walk_backref_chain(std::string_view text, std::size_t position) noexcept {
    V0BackrefChain chain;
    V0Cursor cursor{text, position, 0};
    // Past MAX_NESTING links the chain fails by depth whatever follows.
    while (chain.links <= MAX_NESTING && cursor.take_if('B')) {
        const std::size_t number_start = cursor.position;
        const V0Read<std::uint64_t> target = cursor.read_backref_position();
        chain.number_chars += cursor.position - number_start;
        if (!target.ok()) {
            chain.malformed = true;
            break;
        }
        cursor.position = static_cast<std::size_t>(target.value());
        ++chain.links;
    }
    chain.end = cursor.position;
    return chain;
}

}  // namespace tolvimer::v0
