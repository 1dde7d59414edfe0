// The renderer's writers of numbers: decimal values and a crate's
// disambiguator as "[" <hex> "]".
#include <cstdint>
#include <cstring>

#include "v0/bracketed_hex.hpp"
#include "v0/renderer.hpp"

namespace tolvimer::v0 {

bool V0Renderer::write_decimal(std::uint64_t value) noexcept {
    if (!writing()) return true;
    if (!spend(1)) return false;
    char digits[20];
    std::size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return output_->write_text(std::string_view(digits + start, sizeof digits - start));
}

namespace {

// Writes the eight nibbles of `half` as lower-case hex digits to `out`, the
// most significant first. The nibbles are spread out to a byte each (nibble
// k in byte k of the value) and turned into digits all at once: a nibble
// above 9 also gets the distance from '9' + 1 to 'a'.
void write_hex_digits_of_half(std::uint32_t half, char* out) noexcept {
    std::uint64_t x = half;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFF;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FF;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0F;
    const std::uint64_t above_nine = ((x + 0x0606060606060606) >> 4) & 0x0101010101010101;
    x += 0x3030303030303030 + above_nine * ('a' - '9' - 1);
    // Digit k goes to out[7 - k]: on a little-endian machine that is the
    // byte-swapped value, stored in one piece.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap64(x);
    std::memcpy(out, &x, sizeof x);
#else
    for (std::size_t k = 0; k < 8; ++k) out[k] = static_cast<char>(x >> (8 * (7 - k)));
#endif
}

// Leading zero digits of the sixteen of `value`: at most 15, since zero
// itself is written as one digit.
std::size_t leading_zero_digits(std::uint64_t value) noexcept {
    if (value == 0) return 15;
#if defined(__GNUC__)
    return static_cast<std::size_t>(__builtin_clzll(value)) / 4;
#else
    std::size_t zeros = 0;
    while ((value >> 60) == 0) {
        value <<= 4;
        ++zeros;
    }
    return zeros;
#endif
}

}  // namespace

std::size_t format_bracketed_hex(std::uint64_t value, char* text) noexcept {
    write_hex_digits_of_half(static_cast<std::uint32_t>(value >> 32), text + 1);
    write_hex_digits_of_half(static_cast<std::uint32_t>(value), text + 9);
    const std::size_t start = leading_zero_digits(value);
    text[start] = '[';
    text[BRACKETED_HEX_SIZE - 1] = ']';
    return start;
}

bool V0Renderer::write_bracketed_hex(std::string_view bracketed) noexcept {
    if (!writing()) return true;
    // "[", the digits and "]" are three pieces. Fast path of writing them one
    // by one, the same bytes and the same three steps: written as one when
    // the budget has the steps and the window room for all of them. Else
    // one by one, so that a limit falls between them as it would.
    if (write_within_window(3, bracketed)) return true;
    return write("[") && write(bracketed.substr(1, bracketed.size() - 2)) && write("]");
}

}  // namespace tolvimer::v0
