// v0 constants.
//
// <const> = "p"                                    placeholder _
//         | <int-type> ["n"] <hex-digits> "_"      integer (sign for signed types)
//         | "b" <hex-digits> "_"                   bool
//         | "c" <hex-digits> "_"                   char
//         | "e" <hex-digits> "_"                   str, as UTF-8 bytes
//         | "R" "e" <hex-digits> "_"               &str
//         | "R" <const>  |  "Q" <const>            &value, &mut value
//         | "A" {<const>} "E"                      array
//         | "T" {<const>} "E"                      tuple
//         | "V" <path> ("U" | "T" {<const>} "E" | "S" {<field>} "E")
//         | "B" <base-62-number>                   back-reference
// <field> = [<disambiguator>] <identifier> <const>
#include <optional>
#include <utility>

#include "lib/characters.hpp"
#include "v0/grammar.hpp"
#include "v0/quoting.hpp"

namespace tolvimer::v0 {
namespace {

// <hex-digits> "_": lowercase hexadecimal digits (possibly none) and the `_`.
// The run counts against the work budget by its length; false when that
// ran out, else `out` holds the digits or the error.
bool read_hex_digit_run(V0Renderer& r, V0Read<std::string_view>& out) {
    V0Cursor& c = r.cursor();
    const std::size_t start = c.position;
    c.position = skip_zero_digits(c.text, c.position);
    while (!c.at_end() && is_lower_hex_digit(c.text[c.position])) ++c.position;
    const std::string_view run = c.text.substr(start, c.position - start);
    out = c.take_if('_') ? V0Read<std::string_view>(run) : V0Read<std::string_view>(V0Error::InvalidSyntax);
    return r.spend_on_run(run.size());
}

// The value of a run, if it has at most 16 significant digits.
std::optional<std::uint64_t> hex_run_value(std::string_view run) {
    run.remove_prefix(skip_zero_digits(run, 0));
    if (run.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : run) value = value << 4 | lower_hex_value(c);
    return value;
}

// Yields, one by one, the characters that a run of hex-encoded UTF-8 bytes
// spells, or reports that the bytes are not well-formed UTF-8.
class HexUtf8Decoder {
public:
    enum class Step { character, end, malformed };

    explicit HexUtf8Decoder(std::string_view run) : run_(run) {}

    Step next(char32_t& out) {
        if (run_.empty()) return Step::end;
        const unsigned lead = take_byte();
        std::size_t continuation;
        char32_t value;
        char32_t minimum;
        if (lead < 0x80) {
            out = lead;
            return Step::character;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            continuation = 1, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            continuation = 3, value = lead & 0x07, minimum = 0x10000;
        } else {
            return Step::malformed;
        }
        for (std::size_t i = 0; i < continuation; ++i) {
            if (run_.empty()) return Step::malformed;
            const unsigned byte = take_byte();
            if ((byte & 0xC0) != 0x80) return Step::malformed;
            value = value << 6 | (byte & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return Step::malformed;
        out = value;
        return Step::character;
    }

private:
    unsigned take_byte() {
        const unsigned byte = lower_hex_value(run_[0]) << 4 | lower_hex_value(run_[1]);
        run_.remove_prefix(2);
        return byte;
    }

    std::string_view run_;  // an even number of lowercase hex digits
};

// Integer rule: decimal when the value fits in 64 bits, else "0x" and the
// digits as written; the type suffix in the plain form only.
TOLVIMER_NOINLINE bool render_integer(V0Renderer& r, std::string_view suffix) {
    V0Read<std::string_view> run;
    TOLVIMER_TRY(read_hex_digit_run(r, run));
    if (!run.ok()) return r.record_error(run.error());
    if (const std::optional<std::uint64_t> value = hex_run_value(run.value())) {
        TOLVIMER_TRY(r.write_decimal(*value));
    } else {
        TOLVIMER_TRY(r.write("0x"));
        TOLVIMER_TRY(r.write(run.value()));
    }
    if (r.writing() && !r.sink().alternate_form()) TOLVIMER_TRY(r.write(suffix));
    return true;
}

// "b" <hex-digits> "_"
TOLVIMER_NOINLINE bool render_bool(V0Renderer& r) {
    V0Read<std::string_view> run;
    TOLVIMER_TRY(read_hex_digit_run(r, run));
    if (!run.ok()) return r.record_error(run.error());
    const std::optional<std::uint64_t> value = hex_run_value(run.value());
    if (value == std::uint64_t{0}) return r.write("false");
    if (value == std::uint64_t{1}) return r.write("true");
    return r.record_error(V0Error::InvalidSyntax);
}

// "c" <hex-digits> "_"
TOLVIMER_NOINLINE bool render_char(V0Renderer& r) {
    V0Read<std::string_view> run;
    TOLVIMER_TRY(read_hex_digit_run(r, run));
    if (!run.ok()) return r.record_error(run.error());
    const std::optional<std::uint64_t> value = hex_run_value(run.value());
    if (!value || *value >= 0x110000 || (*value >= 0xD800 && *value <= 0xDFFF)) {
        return r.record_error(V0Error::InvalidSyntax);
    }
    if (!r.writing()) return true;
    // The quotes and the character: three pieces.
    TOLVIMER_TRY(r.spend(3));
    std::optional<char32_t> pending = static_cast<char32_t>(*value);
    return render_quoted(r.sink(), U'\'', [&] { return std::exchange(pending, std::nullopt); });
}

// The string rule of "e" and "Re": the run is checked as UTF-8 in both
// passes, then decoded a second time while it is written. Each character
// written and the two quotes count as pieces: quoting a character costs
// several times the step its bytes count as a run.
TOLVIMER_NOINLINE bool render_string(V0Renderer& r) {
    V0Read<std::string_view> run;
    TOLVIMER_TRY(read_hex_digit_run(r, run));
    if (!run.ok()) return r.record_error(run.error());
    if (run.value().size() % 2 != 0) return r.record_error(V0Error::InvalidSyntax);
    HexUtf8Decoder check(run.value());
    char32_t c;
    HexUtf8Decoder::Step step;
    std::uint64_t chars = 0;
    while ((step = check.next(c)) == HexUtf8Decoder::Step::character) ++chars;
    if (step == HexUtf8Decoder::Step::malformed) return r.record_error(V0Error::InvalidSyntax);
    if (!r.writing()) return true;
    r.note_marker_source();
    TOLVIMER_TRY(r.spend(chars + 2));

    HexUtf8Decoder decoder(run.value());
    return render_quoted(r.sink(), U'"', [&]() -> std::optional<char32_t> {
        char32_t decoded;
        if (decoder.next(decoded) == HexUtf8Decoder::Step::character) return decoded;
        return std::nullopt;
    });
}

// {<const>} "E", in value form, separated by ", "; counts the constants.
bool render_constant_list(V0Renderer& r, std::uint64_t& count) {
    count = 0;
    while (!r.has_error()) {
        if (r.cursor().take_if('E')) break;
        if (count != 0) TOLVIMER_TRY(r.write(", "));
        TOLVIMER_TRY(render_constant(r, false));
        ++count;
    }
    return true;
}

// [<disambiguator>] <identifier> of a field, written with ": " after it.
TOLVIMER_NOINLINE bool render_field_name(V0Renderer& r) {
    V0Read<std::uint64_t> disambiguator;
    TOLVIMER_TRY(r.read_tagged_base62('s', disambiguator));
    if (!disambiguator.ok()) return r.record_error(V0Error::InvalidSyntax);
    V0Read<V0Identifier> name;
    TOLVIMER_TRY(r.read_identifier(name));
    if (!name.ok()) return r.record_error(name.error());
    TOLVIMER_TRY(r.write_identifier(name.value()));
    return r.write(": ");
}

// {<field>} "E", separated by ", "
bool render_fields(V0Renderer& r) {
    for (bool first = true; !r.has_error(); first = false) {
        if (r.cursor().take_if('E')) break;
        if (!first) TOLVIMER_TRY(r.write(", "));
        TOLVIMER_TRY(render_field_name(r));
        if (r.has_error()) break;
        TOLVIMER_TRY(render_constant(r, false));
    }
    return true;
}

// "V" <path> ("U" | "T" {<const>} "E" | "S" {<field>} "E")
// Returns through `closed` whether the caller should write its closing brace.
bool render_named_value(V0Renderer& r, bool& closed) {
    closed = false;
    TOLVIMER_TRY(render_path(r, true));
    if (r.has_error()) return r.write_placeholder();
    const V0Read<char> kind = r.cursor().take_byte();
    if (!kind.ok()) return r.record_error(kind.error());
    std::uint64_t count = 0;
    switch (kind.value()) {
        case 'U': break;
        case 'T':
            TOLVIMER_TRY(r.write("("));
            TOLVIMER_TRY(render_constant_list(r, count));
            TOLVIMER_TRY(r.write(")"));
            break;
        case 'S':
            TOLVIMER_TRY(r.write(" { "));
            TOLVIMER_TRY(render_fields(r));
            TOLVIMER_TRY(r.write(" }"));
            break;
        default: return r.record_error(V0Error::InvalidSyntax);
    }
    closed = true;
    return true;
}

}  // namespace

// "B" <base-62-number>: the constant at the target, in the same form.
TOLVIMER_NOINLINE static bool follow_constant_backref(V0Renderer& r, bool as_argument) {
    return r.follow_backref(1, [&] { return render_constant(r, as_argument); });
}

// One constant, from its tag on.
static bool render_constant_node(V0Renderer& r, bool as_argument) {
    TOLVIMER_TRY(r.spend(1));
    const V0Read<char> tag = r.cursor().take_byte();
    if (!tag.ok()) return r.record_error(tag.error());
    if (!r.enter_level()) return r.record_error(V0Error::RecursionLimit);

    const std::string_view open = as_argument ? "{" : "";
    const std::string_view close = as_argument ? "}" : "";
    switch (const char t = tag.value()) {
        case 'p': TOLVIMER_TRY(r.write("_")); break;
        // Signed integers: an optional `n` for the minus sign.
        case 'a':
        case 's':
        case 'l':
        case 'x':
        case 'n':
        case 'i':
            if (r.cursor().take_if('n')) TOLVIMER_TRY(r.write("-"));
            TOLVIMER_TRY(render_integer(r, basic_type_name(t)));
            break;
        // Unsigned integers.
        case 'h':
        case 't':
        case 'm':
        case 'y':
        case 'o':
        case 'j': TOLVIMER_TRY(render_integer(r, basic_type_name(t))); break;
        case 'b': TOLVIMER_TRY(render_bool(r)); break;
        case 'c': TOLVIMER_TRY(render_char(r)); break;
        case 'e':
            TOLVIMER_TRY(r.write(open));
            TOLVIMER_TRY(r.write("*"));
            TOLVIMER_TRY(render_string(r));
            TOLVIMER_TRY(r.write(close));
            break;
        case 'R':
        case 'Q':
            if (t == 'R' && r.cursor().take_if('e')) {
                TOLVIMER_TRY(render_string(r));
                break;
            }
            TOLVIMER_TRY(r.write(open));
            TOLVIMER_TRY(r.write("&"));
            if (t == 'Q') TOLVIMER_TRY(r.write("mut "));
            TOLVIMER_TRY(render_constant(r, false));
            TOLVIMER_TRY(r.write(close));
            break;
        case 'A': {
            std::uint64_t count = 0;
            TOLVIMER_TRY(r.write(open));
            TOLVIMER_TRY(r.write("["));
            TOLVIMER_TRY(render_constant_list(r, count));
            TOLVIMER_TRY(r.write("]"));
            TOLVIMER_TRY(r.write(close));
            break;
        }
        case 'T': {
            std::uint64_t count = 0;
            TOLVIMER_TRY(r.write(open));
            TOLVIMER_TRY(r.write("("));
            TOLVIMER_TRY(render_constant_list(r, count));
            if (count == 1) TOLVIMER_TRY(r.write(","));
            TOLVIMER_TRY(r.write(")"));
            TOLVIMER_TRY(r.write(close));
            break;
        }
        case 'V': {
            bool closed = false;
            if (as_argument) r.note_marker_source();
            TOLVIMER_TRY(r.write(open));
            TOLVIMER_TRY(render_named_value(r, closed));
            if (closed) TOLVIMER_TRY(r.write(close));
            break;
        }
        case 'B': TOLVIMER_TRY(follow_constant_backref(r, as_argument)); break;
        default: TOLVIMER_TRY(r.record_error(V0Error::InvalidSyntax)); break;
    }
    if (!r.has_error()) r.cursor().leave_level();
    return true;
}

// <const>; in argument form an aggregate is set apart with braces.
bool render_constant(V0Renderer& r, bool as_argument) noexcept {
    if (r.has_error()) return r.write_placeholder();
    return render_constant_node(r, as_argument);
}

}  // namespace tolvimer::v0
