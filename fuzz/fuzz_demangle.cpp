// Arbitrary bytes through recognition and rendering, in both forms.
//
// Checks, for every input:
// - recognition is deterministic and its views lie inside the input;
// - render_symbol completes into a sink that never refuses, and its output is
//   exactly the rendering cut at OUTPUT_SIZE_LIMIT bytes (the piece that would
//   cross the limit refused whole, nothing of the rendering after it) or where
//   the v0 work budget ran out, then "{size limit reached}" if a limit was
//   hit, then the trailing text; legacy names are reproduced by a writer of
//   our own (render_legacy below: parse_legacy's count and the core's general
//   element writer, none of the one-reading writers and their fast paths)
//   into a size-limited sink of our own which aborts if the writer writes
//   anything after a refusal;
// - the front door, tolvimer::demangle, agrees with recognition and rendering
//   as two steps: the same text appended to what the buffer held, the
//   outcome that a plain search for the markers gives (into a small buffer;
//   in the plain form also into one whose window takes the whole name, and
//   in the alternate form with the text in the buffer's own text), and the
//   buffer as it was when the text is not a symbol;
// - the one-pass reading inside it agrees with the two steps too;
// - the output is valid UTF-8;
// - after a v0 pass that ends without a held error, the nesting counter is
//   back at zero, and after any pass that was not refused the count of bound
//   lifetimes is back at zero (the validation pass included);
// - the alternate form only leaves things out of the plain form, and equals
//   it when the input cannot hold hashes, disambiguators or typed constants.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "legacy/legacy.hpp"
#include "lib/characters.hpp"
#include "lib/size_limited_adapter.hpp"
#include "recognize.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"
#include "v0/grammar.hpp"

namespace {

using tolvimer::DemangledSymbol;
using tolvimer::ManglingScheme;
using tolvimer::OUTPUT_SIZE_LIMIT;

bool same_view(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

bool same_symbol(const DemangledSymbol& a, const DemangledSymbol& b) {
    return a.scheme() == b.scheme() && same_view(a.trailing_text(), b.trailing_text()) &&
           same_view(a.name_text(), b.name_text());
}

// Whether `small` can be obtained from `big` by deleting characters.
bool is_subsequence(std::string_view small, std::string_view big) {
    std::size_t i = 0;
    for (const char c : big) {
        if (i < small.size() && small[i] == c) ++i;
    }
    return i == small.size();
}

// The elements of a legacy name that parse_legacy accepted, joined by "::",
// each written piece by piece by the core's general element writer; in the
// alternate form a trailing hash element is left out. `body` is the text
// after the prefix, `element_count` what parse_legacy counted in it. Returns
// false when the sink refused a piece.
bool render_legacy(std::string_view body, std::uint64_t element_count, bool alternate_form,
                   tolvimer::OutputSink& sink) {
    std::string_view rest = body;
    for (std::uint64_t i = 0; i < element_count; ++i) {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (tolvimer::is_decimal_digit(rest[digits])) {
            length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
            ++digits;
        }
        const std::string_view element = rest.substr(digits, length);
        rest.remove_prefix(digits + length);

        if (alternate_form && i + 1 == element_count && tolvimer::legacy::is_hash_element(element)) break;
        if (i != 0 && !sink.write_text("::")) return false;
        if (!tolvimer::legacy::write_element_pieces(element, sink)) return false;
    }
    return true;
}

struct Reference {
    std::string rendering;  // what the renderer wrote within the limit
    bool limit_hit = false;
};

// The rendering of a legacy name through our own size-limited sink, and of a
// v0 name through the core's size limit and work budget, with the v0
// renderer's counters checked afterwards.
Reference render_reference(const DemangledSymbol& symbol, bool alternate_form) {
    if (symbol.scheme() == ManglingScheme::legacy) {
        fuzz::RecordingSink sink(alternate_form, OUTPUT_SIZE_LIMIT);
        const auto parsed = tolvimer::legacy::parse_legacy(symbol.name_text());
        FUZZ_CHECK(parsed.has_value());
        const bool written = render_legacy(symbol.name_text(), parsed->element_count, alternate_form, sink);
        // Our sink refuses only for want of room, and a refusal must be reported.
        FUZZ_CHECK(written == !sink.refused());
        FUZZ_CHECK(sink.size() <= OUTPUT_SIZE_LIMIT);
        return Reference{sink.text(), sink.refused()};
    }
    fuzz::RecordingSink sink(alternate_form);
    bool written;
    bool exhausted;
    {
        tolvimer::SizeLimitedFmtAdapter adapter(sink);
        tolvimer::v0::V0Renderer renderer(symbol.name_text(), adapter);
        written = tolvimer::v0::render_path(renderer, true);
        if (written) {
            FUZZ_CHECK(renderer.bound_lifetimes == 0);
            if (!renderer.has_error()) FUZZ_CHECK(renderer.cursor().nesting == 0);
        }
        adapter.finish();
        exhausted = adapter.exhausted();
    }
    // Our sink never refuses: only a limit ends the pass early.
    FUZZ_CHECK(written == !exhausted);
    FUZZ_CHECK(sink.size() <= OUTPUT_SIZE_LIMIT);
    return Reference{sink.text(), exhausted};
}

// What the front door decides of a complete rendering: the first marker, in
// this order, that occurs anywhere in it.
tolvimer::DemangleStatus expected_status(std::string_view rendering) {
    if (rendering.find(tolvimer::INVALID_SYNTAX_MARKER) != std::string_view::npos) {
        return tolvimer::DemangleStatus::invalid_syntax;
    }
    if (rendering.find(tolvimer::RECURSION_LIMIT_MARKER) != std::string_view::npos) {
        return tolvimer::DemangleStatus::recursion_limit;
    }
    if (rendering.find(tolvimer::SIZE_LIMIT_MARKER) != std::string_view::npos) {
        return tolvimer::DemangleStatus::size_limit;
    }
    return tolvimer::DemangleStatus::demangled;
}

// Text already in the caller's buffer, which the front door must keep.
constexpr std::string_view HELD = "held{invalid syntax}";

// The inline bytes of a buffer whose window takes most names at once.
constexpr std::size_t WIDE_BYTES = 1 << 16;

void check_validation_pass(std::string_view v0_text) {
    tolvimer::v0::V0Renderer validator(v0_text);
    FUZZ_CHECK(tolvimer::v0::render_path(validator, false));
    // Recognition accepted the text, so the first path holds no error.
    FUZZ_CHECK(!validator.has_error());
    FUZZ_CHECK(validator.cursor().nesting == 0);
    FUZZ_CHECK(validator.bound_lifetimes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto symbol = tolvimer::recognize_symbol(text);
    const auto again = tolvimer::recognize_symbol(text);
    FUZZ_CHECK(symbol.has_value() == again.has_value());
    if (!symbol) {
        tolvimer::GrowableBuffer<256> out(true);
        FUZZ_CHECK(tolvimer::demangle_in_one_pass(text, out).result == tolvimer::OnePassResult::not_a_symbol);
        out.clear();
        FUZZ_CHECK(out.write_text(HELD));
        FUZZ_CHECK(tolvimer::demangle(text, out).status == tolvimer::DemangleStatus::not_a_symbol);
        FUZZ_CHECK(out.view() == HELD);
        return 0;
    }
    FUZZ_CHECK(same_symbol(*symbol, *again));

    const std::string_view trailing = symbol->trailing_text();
    const std::string_view name = symbol->name_text();
    FUZZ_CHECK(fuzz::is_within(trailing, text));
    for (const char c : trailing) FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
    FUZZ_CHECK(trailing.empty() || trailing[0] == '.');
    FUZZ_CHECK(fuzz::is_within(name, text));
    if (symbol->scheme() == ManglingScheme::v0) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name[0] >= 'A' && name[0] <= 'Z');
        check_validation_pass(name);
    }

    std::string outputs[2];
    bool limit_hit[2];
    for (const bool alternate_form : {true, false}) {
        fuzz::RecordingSink sink(alternate_form);
        FUZZ_CHECK(tolvimer::render_symbol(*symbol, sink) == tolvimer::RenderStatus::complete);
        const std::string& out = sink.text();
        FUZZ_CHECK(fuzz::is_valid_utf8(out));

        const Reference reference = render_reference(*symbol, alternate_form);
        std::string expected = reference.rendering;
        if (reference.limit_hit) expected.append(tolvimer::SIZE_LIMIT_MARKER);
        expected.append(trailing);
        FUZZ_CHECK(out == expected);

        tolvimer::GrowableBuffer<256> one_pass(alternate_form);
        const tolvimer::OnePassOutcome pass = tolvimer::demangle_in_one_pass(text, one_pass);
        FUZZ_CHECK(pass.result == tolvimer::OnePassResult::rendered);
        FUZZ_CHECK(pass.scheme == symbol->scheme());
        FUZZ_CHECK(one_pass.view() == out);

        tolvimer::GrowableBuffer<256> front(alternate_form);
        FUZZ_CHECK(front.write_text(HELD));
        const tolvimer::DemangleOutcome outcome = tolvimer::demangle(text, front);
        FUZZ_CHECK(outcome.status == expected_status(out));
        FUZZ_CHECK(outcome.scheme == symbol->scheme());
        FUZZ_CHECK(front.view().substr(0, HELD.size()) == HELD);
        FUZZ_CHECK(front.view().substr(HELD.size()) == out);

        // One more front door per form (the work per input stays within the
        // campaign's timeout for the costliest inputs).
        if (alternate_form) {
            // The text in the buffer's own text, which moves as the buffer
            // grows: the same outcome and rendering after it.
            tolvimer::GrowableBuffer<16> inside(alternate_form);
            FUZZ_CHECK(inside.write_text(HELD) && inside.write_text(text));
            const tolvimer::DemangleOutcome inside_outcome =
                tolvimer::demangle(inside.view().substr(HELD.size()), inside);
            FUZZ_CHECK(inside_outcome.status == outcome.status);
            FUZZ_CHECK(inside.view().substr(0, HELD.size()) == HELD);
            FUZZ_CHECK(inside.view().substr(HELD.size(), text.size()) == text);
            FUZZ_CHECK(inside.view().substr(HELD.size() + text.size()) == out);
        } else {
            // A window with room for the whole name, which a legacy name is
            // written into in place, and which is judged without a search
            // when it cannot hold a marker: the same outcome.
            const auto wide = std::make_unique<tolvimer::GrowableBuffer<WIDE_BYTES>>(alternate_form);
            FUZZ_CHECK(wide->write_text(HELD));
            FUZZ_CHECK(tolvimer::demangle(text, *wide).status == outcome.status);
            FUZZ_CHECK(wide->view().substr(HELD.size()) == out);
        }

        outputs[alternate_form] = reference.rendering;
        limit_hit[alternate_form] = reference.limit_hit;
    }

    // The alternate form only leaves out hashes, disambiguators and integer
    // suffixes. A cut at the size limit can fall anywhere, so skip those.
    if (!limit_hit[0] && !limit_hit[1]) {
        const std::string& alternate = outputs[1];
        const std::string& plain = outputs[0];
        FUZZ_CHECK(alternate.size() <= plain.size());
        FUZZ_CHECK(is_subsequence(alternate, plain));
        // Without an `h` there is no legacy hash element; without `s` no v0
        // disambiguator, and without `K`, `A` and `W` no integer constant (a
        // const argument, an array length, a pattern's bounds): both forms
        // agree.
        const bool may_differ = symbol->scheme() == ManglingScheme::legacy
                                    ? name.find('h') != std::string_view::npos
                                    : name.find_first_of("sKAW") != std::string_view::npos;
        if (!may_differ) FUZZ_CHECK(alternate == plain);
    }
    return 0;
}
