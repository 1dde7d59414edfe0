// Character classes shared by the legacy decoder, recognition and the v0
// reader. Mangled names are ASCII, so these work on single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tolvimer/bytes.hpp"

namespace tolvimer {

inline bool is_decimal_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

inline bool is_lower_hex_digit(char c) noexcept {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'f');
}

// The value of a lowercase hexadecimal digit.
inline unsigned lower_hex_value(char c) noexcept {
    return is_decimal_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
}

// Without an early exit the loop is one OR per word, which compilers turn
// into wide vector operations; the last word overlaps the one before it
// rather than leaving bytes to test one by one.
inline bool is_all_ascii(std::string_view text) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    if (size >= 8) {
        std::uint64_t seen = 0;
        std::uint64_t word;
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&word, data + i, sizeof word);
            seen |= word;
        }
        std::memcpy(&word, data + size - 8, sizeof word);
        seen |= word;
        return (seen & 0x8080808080808080) == 0;
    }
    unsigned char seen = 0;
    for (const char c : text) seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
    return seen < 0x80;
}

// Whether `text` holds a '{', which every error marker begins with: a
// comparison per byte and no branch per block.
inline bool holds_brace(std::string_view text) noexcept {
#if TOLVIMER_SSE2
    // Fast path of the search below, the same answer: sixteen bytes a step,
    // the last block ending with the text.
    if (text.size() >= 16) {
        const char* const data = text.data();
        const __m128i brace = _mm_set1_epi8('{');
        __m128i found = _mm_setzero_si128();
        for (std::size_t i = 0; i + 16 <= text.size(); i += 16) {
            found =
                _mm_or_si128(found, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), brace));
        }
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + text.size() - 16));
        found = _mm_or_si128(found, _mm_cmpeq_epi8(last, brace));
        return _mm_movemask_epi8(found) != 0;
    }
#endif
    return text.find('{') != std::string_view::npos;
}

// Whether `text` may hold a byte from '{' (0x7B) up. With SSE2 the answer
// is exact for a text of sixteen bytes or more: the greatest byte of each
// place of the blocks (one unsigned maximum a block) is one of those when
// adding 5 with saturation sets its top bit. Else true (the caller looks
// more closely).
inline bool may_hold_brace_or_non_ascii(std::string_view text) noexcept {
#if TOLVIMER_SSE2
    const char* const data = text.data();
    const std::size_t size = text.size();
    if (size >= 16) {
        static_assert('{' + 5 == 0x80, "the bytes from '{' on reach the top bit");
        // The greatest byte of each place, two blocks a step; the last
        // block ends with the text, overlapping the ones before.
        __m128i greatest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
        std::size_t i = 0;
        for (; i + 32 <= size; i += 32) {
            greatest =
                _mm_max_epu8(greatest, _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16))));
        }
        if (i + 16 <= size) {
            greatest = _mm_max_epu8(greatest, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
        }
        return _mm_movemask_epi8(_mm_adds_epu8(greatest, _mm_set1_epi8(5))) != 0;
    }
#endif
    (void)text;
    return true;
}

// Whether `text` is all ASCII, as is_all_ascii tells, and through `brace`
// whether it holds a '{'. Mostly one reading of the text gives both
// answers: a text without a byte from '{' up is ASCII without a brace.
inline bool is_all_ascii_noting_braces(std::string_view text, bool& brace) noexcept {
    if (!may_hold_brace_or_non_ascii(text)) {
        brace = false;
        return true;
    }
    brace = text.find('{') != std::string_view::npos;
    return is_all_ascii(text);
}

}  // namespace tolvimer
