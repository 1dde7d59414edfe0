// Legacy names: `_ZN` { <decimal length> <element text> } `E` [suffix].
//
// Element texts are identifiers in which characters that identifiers cannot
// hold are escaped between `$` signs (`$LT$` for "<", `$u20$` for a space),
// and "::" inside an element is spelled `..`.
//
// The writers check the name as they write it, in one reading:
// write_legacy_in_place writes the whole name straight into memory known to
// have room for it, read_and_render_legacy writes each element straight into
// the window of its size-limited sink when the window has room for all of
// it, and piece by piece (write_element_pieces, which hands every piece to
// the sink) only where it does not.
#include "legacy/legacy.hpp"

#include <cstdint>
#include <cstring>

#include "lib/characters.hpp"
#include "lib/fast_paths.hpp"
#include "lib/portability.hpp"
#include "tolvimer/internal/utf8.hpp"

namespace tolvimer::legacy {
namespace {

bool is_hex_digit(char c) noexcept {
    return is_lower_hex_digit(c) || (c >= 'A' && c <= 'F');
}

// ---------------------------------------------------------------------------
// Blocks of bytes
//
// Element texts are mostly plain identifiers, so they are searched a block
// at a time for the characters that end a plain run. A search gives a mask
// with one bit per byte of the block, the lowest bit for the first byte.
// Blocks are 16 bytes with SSE2, 8 in the portable build.

#if TOLVIMER_SSE2
constexpr std::size_t BLOCK = 16;

struct Block {
    __m128i bytes;
};

TOLVIMER_ALWAYS_INLINE Block load_block(const char* at) noexcept {
    return Block{_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))};
}

TOLVIMER_ALWAYS_INLINE Block zero_block() noexcept {
    return Block{_mm_setzero_si128()};
}

// The higher of the two bytes at each place.
TOLVIMER_ALWAYS_INLINE Block highest_bytes(Block a, Block b) noexcept {
    return Block{_mm_max_epu8(a.bytes, b.bytes)};
}

TOLVIMER_ALWAYS_INLINE void store_block(char* at, Block block) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block.bytes);
}

TOLVIMER_ALWAYS_INLINE unsigned bytes_equal_to(Block block, char c) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block.bytes, _mm_set1_epi8(c))));
}

// Bytes that may end a plain run: '$' and '.', and with them '&' and ','
// (one comparison finds all four: they differ from '.' only in the bits of
// 0x0A), which the caller tells apart.
TOLVIMER_ALWAYS_INLINE unsigned run_end_bytes(Block block) noexcept {
    static_assert(('$' | 0x0A) == '.' && ('&' | 0x0A) == '.' && (',' | 0x0A) == '.', "the four bytes of the search");
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block.bytes, _mm_set1_epi8(0x0A)), _mm_set1_epi8('.'))));
}

// Bytes from '{' (0x7B) up, which take in every byte that is not ASCII:
// adding 5 with saturation sets the top bit of exactly those.
TOLVIMER_ALWAYS_INLINE unsigned unusual_bytes(Block block) noexcept {
    static_assert('{' + 5 == 0x80, "the bytes from '{' on reach the top bit");
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(block.bytes, _mm_set1_epi8(5))));
}

// Bytes that are not hexadecimal digits (either case). A byte is at most n
// past c when the unsigned minimum of (byte - c) and n is byte - c.
[[maybe_unused]] TOLVIMER_ALWAYS_INLINE unsigned non_hex_bytes(Block block) noexcept {
    const __m128i digit = _mm_sub_epi8(block.bytes, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(block.bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter))) & 0xFFFFu;
}
#else
constexpr std::size_t BLOCK = 8;

struct Block {
    unsigned char bytes[BLOCK];
};

Block load_block(const char* at) noexcept {
    Block block;
    std::memcpy(block.bytes, at, BLOCK);
    return block;
}

void store_block(char* at, const Block& block) noexcept {
    std::memcpy(at, block.bytes, BLOCK);
}

Block zero_block() noexcept {
    return Block{};
}

Block highest_bytes(Block a, const Block& b) noexcept {
    for (std::size_t i = 0; i < BLOCK; ++i) {
        if (b.bytes[i] > a.bytes[i]) a.bytes[i] = b.bytes[i];
    }
    return a;
}

unsigned bytes_equal_to(const Block& block, char c) noexcept {
    unsigned mask = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        if (block.bytes[i] == static_cast<unsigned char>(c)) mask |= 1u << i;
    }
    return mask;
}

unsigned run_end_bytes(const Block& block) noexcept {
    unsigned mask = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) mask |= ((block.bytes[i] | 0x0A) == '.' ? 1u : 0u) << i;
    return mask;
}

unsigned unusual_bytes(const Block& block) noexcept {
    unsigned mask = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) mask |= (block.bytes[i] >= '{' ? 1u : 0u) << i;
    return mask;
}

[[maybe_unused]] unsigned non_hex_bytes(const Block& block) noexcept {
    unsigned mask = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        if (!is_hex_digit(static_cast<char>(block.bytes[i]))) mask |= 1u << i;
    }
    return mask;
}
#endif

// What a writer of element texts read that may make its output hold an
// error marker: a byte from '{' up (which takes in every byte that is not
// ASCII), or a piece it was told of. The blocks copied are kept as the
// highest byte seen at each place, looked at once at the end.
class Unusual {
public:
    TOLVIMER_ALWAYS_INLINE void see(Block block) noexcept { highest_ = highest_bytes(highest_, block); }
    TOLVIMER_ALWAYS_INLINE void see(char c) noexcept { flagged_ |= static_cast<unsigned char>(c) >= '{' ? 1u : 0u; }
    void flag() noexcept { flagged_ = 1; }
    bool any() const noexcept { return flagged_ != 0 || unusual_bytes(highest_) != 0; }

private:
    Block highest_ = zero_block();
    unsigned flagged_ = 0;
};

// The index of the first '$' or '.' in the block at `at`, or BLOCK.
[[maybe_unused]] std::size_t first_special(const char* at) noexcept {
    const Block block = load_block(at);
    return lowest_set_bit(bytes_equal_to(block, '$') | bytes_equal_to(block, '.') | 1u << BLOCK);
}

// ---------------------------------------------------------------------------
// Pieces of an element text

// The length of the longest prefix of `text` without '$' and '.'.
std::size_t plain_run(std::string_view text) noexcept {
    std::size_t run = 0;
    // Fast path of the byte loop below, the same run found: a block at a time.
    if constexpr (fast::legacy_blocks) {
        for (; text.size() - run >= BLOCK; run += BLOCK) {
            const std::size_t found = first_special(text.data() + run);
            if (found < BLOCK) return run + found;
        }
    }
    while (run < text.size() && text[run] != '$' && text[run] != '.') ++run;
    return run;
}

// The first '$' in [from, end), or `end`.
const char* find_dollar(const char* from, const char* end) noexcept {
    while (from != end && *from != '$') ++from;
    return from;
}

// The value of a decimal digit; more than 9 for any other character.
TOLVIMER_ALWAYS_INLINE unsigned digit_value(char c) noexcept {
    return static_cast<unsigned char>(c - '0');
}

// The parts of the value of a `u` code of two lowercase hex digits: 16
// times the high digit where it is 2 or more (a code below 0x20 is a
// control character), and the low digit's value; TWO_DIGIT_FAULT for any
// other character, so that a sum of two parts from TWO_DIGIT_FAULT up is
// not a printable code.
constexpr unsigned TWO_DIGIT_FAULT = 0x100;
struct TwoDigitParts {
    std::uint16_t high[256] = {};
    std::uint16_t low[256] = {};
    constexpr TwoDigitParts() noexcept {
        for (unsigned c = 0; c < 256; ++c) high[c] = low[c] = TWO_DIGIT_FAULT;
        for (unsigned d = 0; d < 16; ++d) {
            const unsigned c = d < 10 ? '0' + d : 'a' + (d - 10);
            low[c] = static_cast<std::uint16_t>(d);
            if (d >= 2) high[c] = static_cast<std::uint16_t>(16 * d);
        }
    }
};
constexpr TwoDigitParts TWO_DIGIT_PARTS;

// The bytes of a short escape text, the first in the lowest byte, as
// load_key reads them from the text.
constexpr std::uint32_t escape_key(std::string_view text) noexcept {
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        key |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return key;
}

// The four bytes at `at`, the first in the lowest byte (one load where the
// machine is little-endian).
TOLVIMER_ALWAYS_INLINE std::uint32_t load_key(const char* at) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(at[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(at[3])) << 24;
}

// The character of a named escape of two letters whose four bytes are
// `key`; 0 for any other text.
TOLVIMER_ALWAYS_INLINE char named_escape(std::uint32_t key) noexcept {
    switch (key) {
        case escape_key("$SP$"): return '@';
        case escape_key("$BP$"): return '*';
        case escape_key("$RF$"): return '&';
        case escape_key("$LT$"): return '<';
        case escape_key("$GT$"): return '>';
        case escape_key("$LP$"): return '(';
        case escape_key("$RP$"): return ')';
        default: return 0;
    }
}

// The value of a `u` code of two lowercase hex digits, from 0x20 up (its
// printable characters are 0x20 to 0x7E and 0xA0 to 0xFF); TWO_DIGIT_FAULT
// or more for a code below 0x20 or of other characters.
TOLVIMER_ALWAYS_INLINE unsigned two_digit_value(char high_digit, char low_digit) noexcept {
    return TWO_DIGIT_PARTS.high[static_cast<unsigned char>(high_digit)] +
           TWO_DIGIT_PARTS.low[static_cast<unsigned char>(low_digit)];
}

// The code point of a `u` escape code (`u` and lowercase hex digits), when it
// names a printable Unicode scalar value; 0 otherwise (0 itself is a control
// character and never decoded).
char32_t code_point_escape(const char* code, std::size_t size) noexcept {
    if (size < 2 || code[0] != 'u') return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 1; i < size; ++i) {
        const char c = code[i];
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

// <escape> = `$` <code> `$`: the character that `code` stands for, a named
// escape or a `u` code; 0 when it is neither (the escape is not understood).
char32_t escape_value(const char* code, std::size_t size) noexcept {
    if (size == 1) return code[0] == 'C' ? U',' : 0;
    if (size == 2) {
        // A named escape, or nothing: a `u` code of one digit is a control
        // character.
        const char escape[4] = {'$', code[0], code[1], '$'};
        return static_cast<unsigned char>(named_escape(load_key(escape)));
    }
    return code_point_escape(code, size);
}

}  // namespace

// <element text>, one piece at a time: plain runs, `..` as "::", a lone
// `.`, and escapes. An escape that is not understood, or not closed, ends
// decoding: the rest of the element is shown as it stands. A `_` before a
// leading `$` is left out.
TOLVIMER_COLD bool write_element_pieces(std::string_view text, OutputSink& sink) noexcept {
    if (text.size() > 1 && text[0] == '_' && text[1] == '$') text.remove_prefix(1);
    while (!text.empty()) {
        if (text[0] == '$') {
            const std::size_t close = text.find('$', 1);
            if (close == std::string_view::npos) return sink.write_text(text);
            const char32_t value = escape_value(text.data() + 1, close - 1);
            if (value == 0) return sink.write_text(text);
            if (!sink.write_char(value)) return false;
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

namespace {

// `..` as "::", or a lone `.`, at `in`, copied to `out`. (The byte after
// `in` is in the text: an element is followed by a length or the `E`.)
TOLVIMER_ALWAYS_INLINE void write_dots(const char*& in, const char* end, char*& out) noexcept {
    if (in[1] == '.' && in + 1 != end) {
        out[0] = ':';
        out[1] = ':';
        in += 2;
        out += 2;
    } else {
        *out++ = '.';
        ++in;
    }
}

// After a '{' decoded from an escape that ends at `next`: whether the output
// may go on as an error marker, whose second byte is 'i', 'r' or 's'. Not
// when the element ends there ("::", the end of the name or the trailing
// text's '.' follows), nor before another brace "$u7b$" (which is looked at
// itself); another escape may decode to any character.
TOLVIMER_ALWAYS_INLINE bool may_follow_brace(const char* next, const char* end) noexcept {
    if (next == end) return false;
    const char c = *next;
    if (c == 'i' || c == 'r' || c == 's') return true;
    if (c != '$') return false;
    return end - next < 5 || load_key(next) != escape_key("$u7b") || next[4] != '$';
}

// <escape> = `$` <code> `$` at `in`, before `end`, written at `out` (both
// are moved past it); false, with nothing written, when it is not
// understood. The common ones, with a named code or a `u` code of two
// digits, are told apart by their first bytes. `in` may also be at a '&' or
// ',' that a block search stopped at (see run_end_bytes), which is plain
// text already copied with its block: `out` is only moved past it.
TOLVIMER_ALWAYS_INLINE bool write_escape(const char*& in, const char* end, char*& out, Unusual& unusual) noexcept {
    const auto rest = static_cast<std::size_t>(end - in);
    if (rest >= 4) {
        const std::uint32_t head = load_key(in);
        // Angle brackets first: they are the most common by far.
        if (head == escape_key("$LT$") || head == escape_key("$GT$")) {
            *out++ = head == escape_key("$LT$") ? '<' : '>';
            in += 4;
            return true;
        }
        // (The bytes of `head` rather than loads of their own.)
        if ((head & 0xFFFF) == escape_key("$u")) {
            if (rest >= 5 && in[4] == '$') {
                const unsigned value = two_digit_value(static_cast<char>(head >> 16), static_cast<char>(head >> 24));
                // Printable: 0x20 to 0x7E, mostly; 0xA0 to 0xFF.
                if (value < 0x7F) {
                    *out++ = static_cast<char>(value);
                    in += 5;
                    if (value == '{' && may_follow_brace(in, end)) unusual.flag();
                    return true;
                }
                if (value - 0xA0 < 0x60) {
                    out += encode_utf8(value, out);
                    in += 5;
                    return true;
                }
            }
        } else if ((head & 0xFFFFFF) == escape_key("$C$")) {
            *out++ = ',';
            in += 3;
            return true;
        } else if (const char named = named_escape(head); named != 0) {
            *out++ = named;
            in += 4;
            return true;
        }
    }
    if (*in != '$') {
        // A '&' or ',' (no other byte leads here without a '$').
        ++in;
        ++out;
        return true;
    }
    const char* const close = find_dollar(in + 1, end);
    const char32_t value = close == end ? 0 : escape_value(in + 1, static_cast<std::size_t>(close - in - 1));
    if (value == 0) return false;
    out += encode_utf8(value, out);
    in = close + 1;
    if (value == U'{') unusual.flag();
    return true;
}

// <element text> [in, end), written in place from `out` as
// write_element_pieces writes it; returns the end of the output. Reads stay
// before `text_end`. `unusual` is shown every byte read from the text (the
// element's, and bytes after it that a block takes in), and told when the
// output may hold an error marker for another reason (a '{' decoded, see
// may_follow_brace; the rest of an element shown as it stands); it sees
// nothing unusual when the element is ASCII and its output holds no marker.
//
// The output never runs ahead of the text: a plain run, `..` and `.` are
// copied byte for byte, and an escape is shorter than its text (a named
// escape is one byte for three or four; a printable `u` code needs two
// digits per UTF-8 byte beyond the first, so "$uXX$" is at most two bytes,
// "$uXXX$" three and a four-byte character takes "$u10000$"). A plain run
// is copied a whole block at a time, even past its end (an empty element
// is one block too), so `out` needs room for end - in + BLOCK bytes.
// Without `NEAR_END` the caller knows that the text has BLOCK bytes after
// the element, so that every block read from the element on lies within
// the text.
template <bool NEAR_END>
TOLVIMER_ALWAYS_INLINE char* write_element_in_place(const char* in, const char* end, const char* text_end, char* out,
                                                    Unusual& unusual) noexcept {
    // (The byte after the element is in the text: the next length or the `E`.)
    if (in[0] == '_' && end - in > 1 && in[1] == '$') ++in;
    // An empty element is written by a block like any other (its first
    // special byte is past its end), not a byte at a time.
    if ((NEAR_END || !fast::legacy_blocks) && in == end) return out;
    // Each step that may reach the end of the element checks for it and
    // returns there; a block search that stops short of it cannot.
    for (;;) {
        if (fast::legacy_blocks && (!NEAR_END || text_end - in >= static_cast<std::ptrdiff_t>(BLOCK))) {
            // Fast path of the byte-at-a-time copy below, the same bytes
            // written: a plain run, up to the next '$' or '.' in this block
            // (or a '&' or ',', which the search takes in too).
            const Block block = load_block(in);
            store_block(out, block);
            unusual.see(block);
            const std::size_t found = lowest_set_bit(run_end_bytes(block) | 1u << BLOCK);
            if (in + found >= end) return out + (end - in);
            in += found;
            out += found;
            if (found == BLOCK) continue;
        } else {
            // Near the end of the text (or without the block copies): a byte
            // at a time.
            const char c = *in;
            unusual.see(c);
            if (c != '$' && c != '.') {
                *out++ = c;
                if (++in == end) return out;
                continue;
            }
        }
        if (*in == '.') {
            write_dots(in, end, out);
            if (in == end) return out;
            continue;
        }
        // An escape, and the escapes that follow it directly.
        do {
            if (!write_escape(in, end, out, unusual)) {
                // Not understood: the rest of the element as it stands.
                unusual.flag();
                const auto rest = static_cast<std::size_t>(end - in);
                std::memcpy(out, in, rest);
                return out + rest;
            }
            if (in == end) return out;
        } while (*in == '$');
    }
}

// A text of at least BLOCK bytes without '$' and '.', copied to `out` as it
// stands, a block at a time (the last block ends with the text and may
// overlap the one before). Returns the end of the copy.
TOLVIMER_ALWAYS_INLINE char* copy_plain_text(const char* text, std::size_t size, char* out) noexcept {
    for (std::size_t i = 0; i + BLOCK < size; i += BLOCK) store_block(out + i, load_block(text + i));
    store_block(out + size - BLOCK, load_block(text + size - BLOCK));
    return out + size;
}

TOLVIMER_ALWAYS_INLINE bool is_hash_element(const char* text, std::size_t size) noexcept {
    if (size == 0 || text[0] != 'h') return false;
    std::size_t i = 1;
    // Fast path of the byte loop below, the same answer: a block at a time.
    // Hashes are written with sixteen digits, which is one block with SSE2.
    if constexpr (fast::legacy_blocks) {
        if (size == 1 + BLOCK) return non_hex_bytes(load_block(text + 1)) == 0;
        for (; size - i >= BLOCK; i += BLOCK) {
            if (non_hex_bytes(load_block(text + i)) != 0) return false;
        }
    }
    for (; i < size; ++i) {
        if (!is_hex_digit(text[i])) return false;
    }
    return true;
}

// <decimal length>, read at `at` (which is moved past it): the length of the
// element text that follows, which must leave at least one byte of the text
// after it (the next length or the `E`). False when there is no such length.
// `three_left` is three_left_of the text: a length that starts at or before
// it has two more bytes of the text after its first digit.
TOLVIMER_ALWAYS_INLINE bool read_length(const char*& at, const char* text_end, std::uintptr_t three_left,
                                        std::size_t& length) noexcept {
    const unsigned first = digit_value(at[0]);
    if (first > 9) return false;
    // Most lengths have one or two digits. (Where the element would end is
    // compared as an address: it may lie past the text.)
    const auto at_address = reinterpret_cast<std::uintptr_t>(at);
    const auto end_address = reinterpret_cast<std::uintptr_t>(text_end);
    if (at_address <= three_left) {
        if (digit_value(at[1]) > 9) {
            if (at_address + 1 + first >= end_address) return false;
            at += 1;
            length = first;
            return true;
        }
        if (digit_value(at[2]) > 9) {
            const std::size_t value = first * 10 + digit_value(at[1]);
            if (at_address + 2 + value >= end_address) return false;
            at += 2;
            length = value;
            return true;
        }
    }
    const auto size = static_cast<std::size_t>(text_end - at);
    std::size_t value = 0;
    std::size_t digits = 0;
    do {
        // A length past the text fails below whatever digits follow;
        // stopping here also keeps the value far from overflowing.
        if (value > size) return false;
        value = value * 10 + digit_value(at[digits]);
        if (++digits == size) return false;
    } while (is_decimal_digit(at[digits]));
    at += digits;
    if (value >= size - digits) return false;
    length = value;
    return true;
}

// The address of the third byte before the end of `text`, or 0 when it is
// shorter (see read_length).
TOLVIMER_ALWAYS_INLINE std::uintptr_t three_left_of(std::string_view text) noexcept {
    return text.size() >= 3 ? reinterpret_cast<std::uintptr_t>(text.data() + text.size() - 3) : 0;
}

// The buffer of write_element for an element too long for the window: the
// separator, the element and the scratch of write_element_in_place.
constexpr std::size_t ELEMENT_BUFFER_BYTES = 4096;

// Writes "::" (unless `first`) and the element text [element, end) at
// `out`, which has room for them and the scratch of write_element_in_place;
// returns the end of what it wrote.
TOLVIMER_ALWAYS_INLINE char* write_separated_in_place(const char* element, const char* end, const char* text_end,
                                                      bool first, char* out, Unusual& unusual) noexcept {
    if (!first) {
        out[0] = ':';
        out[1] = ':';
        out += 2;
    }
    return text_end - end >= static_cast<std::ptrdiff_t>(BLOCK)
               ? write_element_in_place<false>(element, end, text_end, out, unusual)
               : write_element_in_place<true>(element, end, text_end, out, unusual);
}

// Writes "::" (unless `first`) and the element text [element, end) into
// `sink`: in place when the window has room for the separator, the element
// and the scratch of write_element_in_place, else through a buffer of its
// own or piece by piece.
// `unusual` is shown what write_element_in_place shows it, and told of every
// element written piece by piece.
bool write_element(const char* element, const char* end, const char* text_end, bool first, SizeLimitedFmtAdapter& sink,
                   Unusual& unusual) noexcept {
    const auto length = static_cast<std::size_t>(end - element);
    // Fast path of write_element_pieces, the same bytes written: in place.
    if (fast::legacy_in_place && sink.room() >= 2 + length + BLOCK) {
        char* const out = write_separated_in_place(element, end, text_end, first, sink.cursor(), unusual);
        sink.advance_to(out);
        return true;
    }
    // Fast path of write_element_pieces, the same bytes written: an element
    // too long for the window, written in place into a buffer of our own and
    // handed to the sink in one piece, when the size limit cannot cut into it.
    if (fast::legacy_in_place && length <= ELEMENT_BUFFER_BYTES - 2 - BLOCK && 2 + length <= sink.budget_left()) {
        char buffer[ELEMENT_BUFFER_BYTES];
        char* const out = write_separated_in_place(element, end, text_end, first, buffer, unusual);
        return sink.write_text(std::string_view(buffer, static_cast<std::size_t>(out - buffer)));
    }
    // (The pieces are not looked at: they may make a marker.)
    unusual.flag();
    if (!first && !sink.write_text("::")) return false;
    return write_element_pieces(std::string_view(element, length), sink);
}

}  // namespace

bool is_hash_element(std::string_view element) noexcept {
    return is_hash_element(element.data(), element.size());
}

std::optional<LegacyParse> parse_legacy(std::string_view body) noexcept {
    if (!is_all_ascii(body) || body.empty()) return std::nullopt;
    const char* at = body.data();
    const char* const text_end = at + body.size();
    const std::uintptr_t three_left = three_left_of(body);
    std::uint64_t count = 0;
    while (*at != 'E') {
        std::size_t length;
        if (!read_length(at, text_end, three_left, length)) return std::nullopt;
        at += length;
        ++count;
    }
    return LegacyParse{count, std::string_view(at + 1, static_cast<std::size_t>(text_end - at - 1))};
}

namespace {

// Whether the text of `body` before `end` is ASCII: for a name whose
// writer read something unusual (see write_element_in_place), the check of
// parse_legacy made over the elements it read.
bool is_ascii_up_to(std::string_view body, const char* end) noexcept {
    return is_all_ascii(std::string_view(body.data(), static_cast<std::size_t>(end - body.data())));
}

}  // namespace

// An element writes at most its text and a separator, which is at most
// twice the bytes of its length and its text; and write_element_in_place
// needs the room for a block after it. Without the in-place writer, more
// room than any window has: no caller takes it.
std::size_t in_place_room(std::string_view body) noexcept {
    if constexpr (!fast::legacy_in_place) return SIZE_MAX;
    return 2 * body.size() + BLOCK;
}

namespace {

// <name> = { <decimal length> <element text> } `E`, every element written in
// place. Fast path of read_and_render_legacy's element loop, the same bytes
// written, for memory known to have room for the whole name; or, `CHECKED`,
// for memory that ends at `limit`, where an element that might not fit
// stops the writing (before it writes anything of that element).
template <bool CHECKED>
TOLVIMER_ALWAYS_INLINE LegacyRendering write_name_in_place(std::string_view body, bool alternate_form, char*& out,
                                                           [[maybe_unused]] const char* limit) noexcept {
    if (body.empty()) return {LegacyReading::not_a_name, {}};
    const char* at = body.data();
    const char* const text_end = at + body.size();
    // Every element written is followed by a separator, and the last one
    // is taken back at the end: no test for the first element.
    char* written = out;
    Unusual unusual;
    // An element that ends at or before `far_end` has BLOCK bytes of the text
    // after it (compared as addresses: the body may be shorter).
    const std::uintptr_t far_end = body.size() >= BLOCK ? reinterpret_cast<std::uintptr_t>(text_end - BLOCK) : 0;
    const std::uintptr_t three_left = three_left_of(body);
    // Every element starts with a digit; the `E` comes once.
    while (digit_value(*at) <= 9 || *at != 'E') {
        std::size_t length;
        if (!read_length(at, text_end, three_left, length)) return {LegacyReading::not_a_name, {}};
        const char* const element = at;
        at += length;
        // The most the element writes: its text and the scratch of
        // write_element_in_place, or its text and the separator after it.
        if (CHECKED && static_cast<std::size_t>(limit - written) < 2 + length + BLOCK) {
            return {LegacyReading::stopped, {}};
        }
        if (*at == 'E') {
            // A last hash element: left out in the alternate form, and else
            // plain text (no '$', no '.', ASCII) copied as it stands.
            if (fast::legacy_blocks && length == 1 + BLOCK && element[0] == 'h') {
                // Fast path of is_hash_element and the copy below, the same
                // answer and bytes: the common hash, `h` and one block of
                // digits, read once for both.
                const Block digits = load_block(element + 1);
                if (non_hex_bytes(digits) == 0) {
                    if (alternate_form) break;
                    written[0] = 'h';
                    store_block(written + 1, digits);
                    // (No separator after it: the end takes back two bytes
                    // all the same.)
                    written += 1 + BLOCK + 2;
                    break;
                }
            } else if (is_hash_element(element, length)) {
                if (alternate_form) break;
                if (fast::legacy_blocks && length >= BLOCK) {
                    written = copy_plain_text(element, length, written);
                    std::memcpy(written, "::", 2);
                    written += 2;
                    break;
                }
            }
        }
        written = reinterpret_cast<std::uintptr_t>(at) <= far_end
                      ? write_element_in_place<false>(element, at, text_end, written, unusual)
                      : write_element_in_place<true>(element, at, text_end, written, unusual);
        std::memcpy(written, "::", 2);
        written += 2;
    }
    const bool unusual_read = unusual.any();
    if (unusual_read && !is_ascii_up_to(body, at)) return {LegacyReading::not_a_name, {}};
    // Each element written left a separator after it.
    if (written != out) written -= 2;
    out = written;
    return {LegacyReading::complete, std::string_view(at + 1, static_cast<std::size_t>(text_end - at - 1)),
            unusual_read};
}

}  // namespace

LegacyRendering write_legacy_in_place(std::string_view body, bool alternate_form, char*& out) noexcept {
    return write_name_in_place<false>(body, alternate_form, out, nullptr);
}

// <name> = { <decimal length> <element text> } `E`, read and written one
// element at a time. An element is known to be the last when an `E` follows
// it; in the alternate form a last hash element is left out.
//
// Lengths, the `E` and a hash element are ASCII when they are read as such,
// and every other element byte is read as text, so the element list is
// ASCII when no byte read as text was other than ASCII. The bytes after the
// `E` are the caller's to check (trailing text is visible ASCII).
LegacyRendering read_and_render_legacy(std::string_view body, bool alternate_form,
                                       SizeLimitedFmtAdapter& sink) noexcept {
    if (fast::legacy_in_place && sink.room() >= in_place_room(body)) {
        char* out = sink.cursor();
        const LegacyRendering rendering = write_legacy_in_place(body, alternate_form, out);
        if (rendering.reading == LegacyReading::complete) sink.advance_to(out);
        return rendering;
    }
    // Fast path of the element loop below, the same bytes written: a name
    // longer than the window has room for at worst, but mostly not at best
    // (its output is mostly shorter than its text), written in place while
    // each element fits the window. Where one may not, the loop below
    // starts again.
    if (fast::legacy_in_room && body.size() < sink.room()) {
        char* out = sink.cursor();
        const LegacyRendering rendering =
            write_name_in_place<true>(body, alternate_form, out, sink.cursor() + sink.room());
        if (rendering.reading != LegacyReading::stopped) {
            if (rendering.reading == LegacyReading::complete) sink.advance_to(out);
            return rendering;
        }
    }
    if (body.empty()) return {LegacyReading::not_a_name, {}};
    const char* at = body.data();
    const char* const text_end = at + body.size();
    const std::uintptr_t three_left = three_left_of(body);
    bool first = true;
    Unusual unusual;
    while (*at != 'E') {
        std::size_t length;
        if (!read_length(at, text_end, three_left, length)) return {LegacyReading::not_a_name, {}};
        const char* const element = at;
        at += length;
        if (alternate_form && *at == 'E' && is_hash_element(element, length)) break;
        if (!write_element(element, at, text_end, first, sink, unusual)) return {LegacyReading::stopped, {}};
        first = false;
    }
    const bool unusual_read = unusual.any();
    if (unusual_read && !is_ascii_up_to(body, at)) return {LegacyReading::not_a_name, {}};
    return {LegacyReading::complete, std::string_view(at + 1, static_cast<std::size_t>(text_end - at - 1)),
            unusual_read};
}

}  // namespace tolvimer::legacy
