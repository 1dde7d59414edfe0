// Character classes shared by the legacy decoder, recognition and the v0
// reader. Mangled names are ASCII, so these work on single bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

}  // namespace tolvimer
