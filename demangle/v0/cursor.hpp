// The v0 cursor and its reading primitives: the reading position over the
// text after the prefix, single characters, base-62 numbers, identifiers and
// back-reference targets, and the two ways a read can fail.
//
// None of these writes anything or allocates: identifiers are views into the
// text, numbers are accumulated in 64-bit integers, and a back-reference
// jump only copies the cursor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/characters.hpp"
#include "tolvimer/internal/two_steps.hpp"

namespace tolvimer::v0 {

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
    V0Read() noexcept : ok_(false) {}                              // nothing read yet
    V0Read(T value) noexcept : value_(value), ok_(true) {}         // NOLINT: implicit by design
    V0Read(V0Error error) noexcept : error_(error), ok_(false) {}  // NOLINT: implicit by design
    bool ok() const noexcept { return ok_; }
    T value() const noexcept { return value_; }
    V0Error error() const noexcept { return error_; }

private:
    T value_{};
    V0Error error_ = V0Error::InvalidSyntax;
    bool ok_;
};

// An identifier as it stands in the text. For a `u`-flagged identifier the
// characters split at their last `_` into the plain characters and the
// punycode-encoded remainder; the split is made only when the identifier is
// written, so reading one costs the same whatever its length.
struct V0Identifier {
    std::string_view chars;
    bool punycode = false;

    bool empty() const noexcept { return chars.empty(); }
    // The plain characters: all of them, or those before the last `_`.
    std::string_view ascii_part() const noexcept { return parts().ascii; }
    // The punycode-encoded remainder: empty without the `u` flag, never
    // empty with it.
    std::string_view punycode_part() const noexcept { return parts().punycode; }
    // Both, split with one search.
    struct Parts {
        std::string_view ascii;
        std::string_view punycode;
    };
    Parts parts() const noexcept {
        if (!punycode) return {chars, {}};
        const std::size_t split = chars.rfind('_');
        if (split == std::string_view::npos) return {{}, chars};
        return {chars.substr(0, split), chars.substr(split + 1)};
    }
};

// The position of the first character at or after `position` that is not
// the digit 0. Numbers may carry any number of leading zeros; long runs are
// skipped eight characters at a time.
inline std::size_t skip_zero_digits(std::string_view text, std::size_t position) noexcept {
    constexpr std::uint64_t EIGHT_ZEROS = 0x3030303030303030;
    while (text.size() - position >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + position, sizeof word);
        if (word != EIGHT_ZEROS) break;
        position += 8;
    }
    while (position < text.size() && text[position] == '0') ++position;
    return position;
}

// Per byte: the value of a base-62 digit (0-9, a-z, A-Z are 0 to 61),
// BASE62_END for the terminating `_`, BASE62_INVALID for anything else.
// Both are at least 64 and digits are below it, so that two bytes are both
// digits exactly when the OR of their values is below 64.
inline constexpr std::uint8_t BASE62_END = 64;
inline constexpr std::uint8_t BASE62_INVALID = 128;
inline constexpr std::array<std::uint8_t, 256> BASE62_VALUES = [] {
    std::array<std::uint8_t, 256> values{};
    for (std::size_t c = 0; c < values.size(); ++c) {
        if (c >= '0' && c <= '9') {
            values[c] = static_cast<std::uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            values[c] = static_cast<std::uint8_t>(c - 'A' + 36);
        } else {
            values[c] = c == '_' ? BASE62_END : BASE62_INVALID;
        }
    }
    return values;
}();

#if TOLVIMER_SSE2
// How many of the sixteen characters from `p` on are base-62 digits before
// the first one that is not (16 when all are).
inline std::size_t base62_digits_in_block(const char* p) noexcept {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 up compare as negative and are no digits.
    const __m128i decimal =
        _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
    // Setting bit 5 maps upper-case letters onto lower-case ones, and no
    // other character onto a letter.
    const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(decimal, letter)));
    return lowest_set_bit(~digits);
}
#endif

// The common shape of an <identifier> at `p`, which lies before `end`: no
// `u`, and a length of 1 to 99 whose digits are not followed by a third
// one, then the optional `_` and the bytes. Stores the bytes in `name` and
// returns how many characters the identifier takes; 0 for any other shape,
// which V0Cursor::read_identifier reads in full.
inline std::size_t read_short_identifier(const char* p, const char* end, std::string_view& name) noexcept {
    if (end - p < 3) return 0;
    std::size_t length = static_cast<unsigned char>(p[0] - '1');
    if (length > 8) return 0;
    length += 1;
    std::size_t read = 1;
    if (is_decimal_digit(p[1])) {
        if (is_decimal_digit(p[2])) return 0;
        length = length * 10 + static_cast<std::size_t>(p[1] - '0');
        read = 2;
    }
    if (p[read] == '_') ++read;
    if (length > static_cast<std::size_t>(end - p) - read) return 0;
    name = std::string_view(p + read, length);
    return read + length;
}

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

    // <base-62-number>. Most numbers are `_` or one or two digits and `_`
    // (back-references to the first few thousand characters, small
    // indices); those are read here, the others by read_long_base62.
    V0Read<std::uint64_t> read_base62() noexcept {
        if (text.size() - position >= 3) {
            const char* const p = text.data() + position;
            if (p[0] == '_') {
                ++position;
                return std::uint64_t{0};
            }
            const std::uint8_t digit = BASE62_VALUES[static_cast<unsigned char>(p[0])];
            if (p[1] == '_' && digit < BASE62_END) {
                position += 2;
                return std::uint64_t{digit} + 1;
            }
            const std::uint8_t second = BASE62_VALUES[static_cast<unsigned char>(p[1])];
            if (p[2] == '_' && (digit | second) < BASE62_END) {
                position += 3;
                return std::uint64_t{digit} * 62 + second + 1;
            }
        }
        return read_long_base62();
    }
    V0Read<std::uint64_t> read_long_base62() noexcept;
    // 0 when the next character is not `tag`; else read_base62() + 1.
    V0Read<std::uint64_t> read_tagged_base62(char tag) noexcept;
    // Skips `tag` and a <base-62-number> that read_tagged_base62 would
    // read without an error, when its value has no leading zero and at most
    // eleven digits that certainly fit, and returns true; otherwise moves
    // nothing and returns false. For a number whose value is not needed.
    bool skip_tagged_base62(char tag) noexcept;
    // The same, storing in `value` what read_tagged_base62 would read.
    bool read_short_tagged_base62(char tag, std::uint64_t& value) noexcept;
    V0Read<V0Identifier> read_identifier() noexcept;
    // <backref> = "B" <base-62-number>, called just after the `B`: the
    // position it points to, which lies strictly before the `B`.
    V0Read<std::uint64_t> read_backref_position() noexcept {
        const std::size_t tag_position = position - 1;
        const V0Read<std::uint64_t> target = read_base62();
        if (target.ok() && target.value() >= tag_position) return V0Error::InvalidSyntax;
        return target;
    }

    // Opens one nesting level; fails past MAX_NESTING (the level stays
    // counted, which does not matter since the cursor is then discarded).
    bool enter_level() noexcept { return ++nesting <= MAX_NESTING; }
    void leave_level() noexcept { --nesting; }
};

// A chain of back-references whose targets are back-references again, as
// read from its first `B`: how many references it follows and where the last
// one leads, or that the reference after `links` ones is malformed.
struct V0BackrefChain {
    std::size_t end = 0;
    std::size_t number_chars = 0;  // characters of the numbers read, for the work budget
    std::uint16_t links = 0;
    bool malformed = false;
};

V0BackrefChain walk_backref_chain(std::string_view text, std::size_t position) noexcept;

}  // namespace tolvimer::v0
