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

// Whether `text` is all ASCII, as is_all_ascii tells, and through `brace`
// whether it holds a '{' (which, if it is not all ASCII, may also be set
// without one). One reading of the text for both answers.
inline bool is_all_ascii_noting_braces(std::string_view text, bool& brace) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
#if TOLVIMER_SSE2
    if (size >= 16) {
        __m128i seen = _mm_setzero_si128();
        __m128i braces = _mm_setzero_si128();
        const __m128i open = _mm_set1_epi8('{');
        for (std::size_t i = 0; i + 16 <= size; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            seen = _mm_or_si128(seen, block);
            braces = _mm_or_si128(braces, _mm_cmpeq_epi8(block, open));
        }
        // The last block ends with the text, overlapping the one before.
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
        seen = _mm_or_si128(seen, block);
        braces = _mm_or_si128(braces, _mm_cmpeq_epi8(block, open));
        brace = _mm_movemask_epi8(braces) != 0;
        return _mm_movemask_epi8(seen) == 0;
    }
#endif
    if (size >= 8) {
        // A byte of the word XOR "{{{{{{{{" is zero where the text holds '{':
        // (x - 0x01..) & ~x has the top bit of the lowest zero byte set, and
        // of no byte below it.
        constexpr std::uint64_t ONES = 0x0101010101010101;
        constexpr std::uint64_t TOPS = 0x8080808080808080;
        constexpr std::uint64_t BRACES = ONES * static_cast<unsigned char>('{');
        std::uint64_t seen = 0;
        std::uint64_t braces = 0;
        std::uint64_t word;
        const auto note = [&] {
            seen |= word;
            const std::uint64_t x = word ^ BRACES;
            braces |= (x - ONES) & ~x & TOPS;
        };
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&word, data + i, sizeof word);
            note();
        }
        std::memcpy(&word, data + size - 8, sizeof word);
        note();
        brace = braces != 0;
        return (seen & TOPS) == 0;
    }
    unsigned char seen = 0;
    bool found = false;
    for (const char c : text) {
        seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
        found = found || c == '{';
    }
    brace = found;
    return seen < 0x80;
}

}  // namespace tolvimer
