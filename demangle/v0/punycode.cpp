// Identifiers: plain ones as they are, `u`-flagged ones decoded from
// Punycode (RFC 3492 with the Punycode parameters), and undecodable ones in
// the fallback form "punycode{ascii-encoded}".
#include <cstdint>
#include <cstring>

#include "tolvimer/internal/utf8.hpp"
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

// Decoding uses this fixed buffer and nothing else. `moves` counts the code
// points that insertions shifted up, the work that grows with the square of
// the identifier's length (up to PUNYCODE_CAPACITY^2 / 2 for one identifier).
struct PunycodeBuffer {
    char32_t code_points[PUNYCODE_CAPACITY];
    std::size_t count = 0;
    std::uint64_t moves = 0;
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
#if defined(__GNUC__) || defined(__clang__)
    return !__builtin_mul_overflow(a, b, &a);
#else
    if (b != 0 && a > UINT64_MAX / b) return false;
    a *= b;
    return true;
#endif
}

// a / b and a % b, without a division when a is below 2b: decoding divides
// by the buffer's count (plus one) once or twice a code point, and most of
// those quotients are 0 or 1.
struct Quotient {
    std::uint64_t quotient;
    std::uint64_t remainder;
};
Quotient divide(std::uint64_t a, std::uint64_t b) noexcept {
    if (a < b) return {0, a};
    if (a - b < b) return {1, a - b};
    return {a / b, a % b};
}

// The delta at which adapt stops dividing by BASE - T_MIN.
constexpr std::uint64_t ADAPT_LIMIT = ((BASE - T_MIN) * T_MAX) / 2;

// The last term of adapt, (BASE - T_MIN + 1) * delta / (delta + SKEW), for
// every delta up to ADAPT_LIMIT.
struct AdaptTerms {
    std::uint8_t term[ADAPT_LIMIT + 1] = {};
    constexpr AdaptTerms() noexcept {
        for (std::uint64_t d = 0; d <= ADAPT_LIMIT; ++d) {
            term[d] = static_cast<std::uint8_t>(((BASE - T_MIN + 1) * d) / (d + SKEW));
        }
    }
};
constexpr AdaptTerms ADAPT_TERMS;

std::uint64_t adapt(std::uint64_t delta, std::uint64_t num_points, bool first) noexcept {
    delta = first ? delta / DAMP : delta / 2;
    delta += divide(delta, num_points).quotient;
    std::uint64_t k = 0;
    while (delta > ADAPT_LIMIT) {
        delta /= BASE - T_MIN;
        k += BASE;
    }
    return k + ADAPT_TERMS.term[delta];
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
        const Quotient wraps = divide(i, out.count + 1);
        if (!checked_add(n, wraps.quotient)) return false;
        i = wraps.remainder;
        if (n >= 0x110000 || (n >= 0xD800 && n <= 0xDFFF)) return false;
        if (out.count == PUNYCODE_CAPACITY) return false;
        const std::size_t moved = out.count - static_cast<std::size_t>(i);
        if (moved != 0) std::memmove(out.code_points + i + 1, out.code_points + i, moved * sizeof(char32_t));
        out.moves += moved;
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

// The decoded identifier, or its fallback form when `decoded` is false.
bool write_decoded_identifier(const V0Identifier& id, const PunycodeBuffer& buffer, bool decoded,
                              OutputSink& sink) noexcept {
    if (decoded) {
        for (std::size_t j = 0; j < buffer.count; ++j) {
            if (!sink.write_char(buffer.code_points[j])) return false;
        }
        return true;
    }
    const V0Identifier::Parts parts = id.parts();
    if (!sink.write_text("punycode{")) return false;
    if (!parts.ascii.empty()) {
        if (!sink.write_text(parts.ascii) || !sink.write_text("-")) return false;
    }
    return sink.write_text(parts.punycode) && sink.write_text("}");
}

}  // namespace

// <identifier> as written in the output.
bool render_identifier(const V0Identifier& id, OutputSink& sink) noexcept {
    if (!id.punycode) return sink.write_text(id.chars);
    const V0Identifier::Parts parts = id.parts();
    PunycodeBuffer buffer;
    const bool decoded = decode_punycode(parts.ascii, parts.punycode, buffer);
    return write_decoded_identifier(id, buffer, decoded, sink);
}

// Reading and decoding the identifier cost a step per character of its text,
// the insertions a step per code point they shift (charged once the decoding
// has made them, before anything is written), and each code point written is
// a piece of its own.
bool V0Renderer::write_punycode_identifier(const V0Identifier& id) noexcept {
    if (!writing()) return true;
    if (!spend(1 + id.chars.size())) return false;
    const V0Identifier::Parts parts = id.parts();
    PunycodeBuffer buffer;
    const bool decoded = decode_punycode(parts.ascii, parts.punycode, buffer);
    if (!spend(buffer.moves)) return false;
    if (!decoded) {
        note_marker_source();
        return write_decoded_identifier(id, buffer, false, *output_);
    }
    char utf8[PUNYCODE_CAPACITY * 4];
    std::size_t size = 0;
    for (std::size_t j = 0; j < buffer.count; ++j) size += encode_utf8(buffer.code_points[j], utf8 + size);
    // Fast path of the loop below, the same bytes and steps: every code point
    // at once, when the budget has their steps and the window their room.
    if (write_within_window(static_cast<std::int64_t>(buffer.count), std::string_view(utf8, size))) return true;
    for (std::size_t j = 0; j < buffer.count; ++j) {
        if (!write_char(buffer.code_points[j])) return false;
    }
    return true;
}

}  // namespace tolvimer::v0
