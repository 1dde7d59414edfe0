// Identifiers: plain ones as they are, `u`-flagged ones decoded from
// Punycode (RFC 3492 with the Punycode parameters), and undecodable ones in
// the fallback form "punycode{ascii-encoded}".
#include <cstdint>

#include "v0/grammar.hpp"

namespace tolvimer::v0 {

namespace {

constexpr std::uint64_t BASE = 36;
constexpr std::uint64_t T_MIN = 1;
constexpr std::uint64_t T_MAX = 26;
constexpr std::uint64_t SKEW = 38;
constexpr std::uint64_t DAMP = 700;
constexpr std::uint64_t INITIAL_BIAS = 72;
constexpr std::uint64_t INITIAL_N = 128;

// Decoding uses this fixed buffer and nothing else.
struct PunycodeBuffer {
    char32_t code_points[PUNYCODE_CAPACITY];
    std::size_t count = 0;
};

// a-z are 0 to 25, 0-9 are 26 to 35; anything else is not a digit (-1).
int punycode_digit(char c) noexcept {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '0' && c <= '9') return c - '0' + 26;
    return -1;
}

bool checked_add(std::uint64_t& a, std::uint64_t b) noexcept {
    if (a > UINT64_MAX - b) return false;
    a += b;
    return true;
}

bool checked_mul(std::uint64_t& a, std::uint64_t b) noexcept {
    if (b != 0 && a > UINT64_MAX / b) return false;
    a *= b;
    return true;
}

std::uint64_t adapt(std::uint64_t delta, std::uint64_t num_points, bool first) noexcept {
    delta = first ? delta / DAMP : delta / 2;
    delta += delta / num_points;
    std::uint64_t k = 0;
    while (delta > ((BASE - T_MIN) * T_MAX) / 2) {
        delta /= BASE - T_MIN;
        k += BASE;
    }
    return k + ((BASE - T_MIN + 1) * delta) / (delta + SKEW);
}

bool decode_punycode(std::string_view ascii_part, std::string_view punycode_part, PunycodeBuffer& out) noexcept {
    if (ascii_part.size() > PUNYCODE_CAPACITY) return false;
    for (const char c : ascii_part) out.code_points[out.count++] = static_cast<unsigned char>(c);

    std::uint64_t n = INITIAL_N;
    std::uint64_t i = 0;
    std::uint64_t bias = INITIAL_BIAS;
    bool first = true;
    std::size_t pos = 0;
    while (pos < punycode_part.size()) {
        std::uint64_t delta = 0;
        std::uint64_t w = 1;
        for (std::uint64_t k = BASE;; k += BASE) {
            if (pos >= punycode_part.size()) return false;
            const int digit_value = punycode_digit(punycode_part[pos++]);
            if (digit_value < 0) return false;
            const auto digit = static_cast<std::uint64_t>(digit_value);
            std::uint64_t step = digit;
            if (!checked_mul(step, w) || !checked_add(delta, step)) return false;
            const std::uint64_t t = k <= bias + T_MIN ? T_MIN : (k - bias >= T_MAX ? T_MAX : k - bias);
            if (digit < t) break;
            if (!checked_mul(w, BASE - t)) return false;
        }
        if (!checked_add(i, delta)) return false;
        const std::uint64_t slots = out.count + 1;
        if (!checked_add(n, i / slots)) return false;
        i %= slots;
        if (n >= 0x110000 || (n >= 0xD800 && n <= 0xDFFF)) return false;
        if (out.count == PUNYCODE_CAPACITY) return false;
        for (std::size_t j = out.count; j > i; --j) out.code_points[j] = out.code_points[j - 1];
        out.code_points[i] = static_cast<char32_t>(n);
        ++out.count;
        ++i;
        if (pos < punycode_part.size()) {
            bias = adapt(delta, out.count, first);
            first = false;
        }
    }
    return true;
}

}  // namespace

// <identifier> as written in the output.
bool render_identifier(const V0Identifier& id, OutputSink& sink) noexcept {
    if (!id.punycode) return sink.write_text(id.chars);
    const std::string_view ascii_part = id.ascii_part();
    const std::string_view punycode_part = id.punycode_part();
    PunycodeBuffer decoded;
    if (decode_punycode(ascii_part, punycode_part, decoded)) {
        for (std::size_t j = 0; j < decoded.count; ++j) {
            if (!sink.write_char(decoded.code_points[j])) return false;
        }
        return true;
    }
    if (!sink.write_text("punycode{")) return false;
    if (!ascii_part.empty()) {
        if (!sink.write_text(ascii_part) || !sink.write_text("-")) return false;
    }
    return sink.write_text(punycode_part) && sink.write_text("}");
}

bool V0Renderer::write_punycode_identifier(const V0Identifier& id) noexcept {
    return !writing() || (spend(1 + id.chars.size()) && render_identifier(id, *output_));
}

}  // namespace tolvimer::v0
