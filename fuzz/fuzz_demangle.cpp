// Arbitrary bytes through recognition and rendering, in both forms.
//
// Checks, for every input:
// - recognition is deterministic and its views lie inside the input;
// - render_symbol completes into a sink that never refuses, and its output is
//   exactly the rendering cut at OUTPUT_SIZE_LIMIT bytes (the piece that would
//   cross the limit refused whole, nothing of the rendering after it), then
//   "{size limit reached}" if the limit was hit, then the trailing text; the
//   rendering is reproduced with a size-limited sink of our own which aborts
//   if the renderer writes anything after a refusal;
// - the output is valid UTF-8;
// - after a v0 pass that ends without a held error, the nesting counter is
//   back at zero, and after any pass that was not refused the count of bound
//   lifetimes is back at zero (the validation pass included);
// - the alternate form only leaves things out of the plain form, and equals
//   it when the input cannot hold hashes, disambiguators or typed constants.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "legacy/legacy.hpp"
#include "tolvimer/demangle.hpp"
#include "v0/renderer.hpp"

namespace {

using tolvimer::DemangledSymbol;
using tolvimer::ManglingScheme;
using tolvimer::OUTPUT_SIZE_LIMIT;

bool same_view(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

bool same_symbol(const DemangledSymbol& a, const DemangledSymbol& b) {
    if (a.scheme != b.scheme || !same_view(a.trailing_text, b.trailing_text)) return false;
    if (a.scheme == ManglingScheme::legacy) {
        return same_view(a.legacy_name.body, b.legacy_name.body) &&
               a.legacy_name.element_count == b.legacy_name.element_count;
    }
    return same_view(a.v0_text, b.v0_text);
}

// Whether `small` can be obtained from `big` by deleting characters.
bool is_subsequence(std::string_view small, std::string_view big) {
    std::size_t i = 0;
    for (const char c : big) {
        if (i < small.size() && small[i] == c) ++i;
    }
    return i == small.size();
}

struct Reference {
    std::string rendering;  // what the renderer wrote within the limit
    bool limit_hit = false;
};

// The rendering through our own size-limited sink, with the v0 renderer's
// counters checked afterwards.
Reference render_reference(const DemangledSymbol& symbol, bool alternate_form) {
    fuzz::RecordingSink sink(alternate_form, OUTPUT_SIZE_LIMIT);
    bool written;
    if (symbol.scheme == ManglingScheme::legacy) {
        written = tolvimer::legacy::render_legacy(symbol.legacy_name, alternate_form, sink);
    } else {
        tolvimer::v0::V0Renderer renderer(symbol.v0_text, &sink);
        written = tolvimer::v0::render_path(renderer, true);
        if (written) {
            FUZZ_CHECK(renderer.bound_lifetimes == 0);
            if (!renderer.has_error()) FUZZ_CHECK(renderer.cursor().nesting == 0);
        }
    }
    // Our sink refuses only for want of room, and a refusal must be reported.
    FUZZ_CHECK(written == !sink.refused());
    FUZZ_CHECK(sink.size() <= OUTPUT_SIZE_LIMIT);
    return Reference{sink.text(), sink.refused()};
}

void check_validation_pass(std::string_view v0_text) {
    tolvimer::v0::V0Renderer validator(v0_text, nullptr);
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
    if (!symbol) return 0;
    FUZZ_CHECK(same_symbol(*symbol, *again));

    FUZZ_CHECK(fuzz::is_within(symbol->trailing_text, text));
    for (const char c : symbol->trailing_text) FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
    FUZZ_CHECK(symbol->trailing_text.empty() || symbol->trailing_text[0] == '.');
    if (symbol->scheme == ManglingScheme::legacy) {
        FUZZ_CHECK(fuzz::is_within(symbol->legacy_name.body, text));
    } else {
        FUZZ_CHECK(fuzz::is_within(symbol->v0_text, text));
        FUZZ_CHECK(!symbol->v0_text.empty());
        FUZZ_CHECK(symbol->v0_text[0] >= 'A' && symbol->v0_text[0] <= 'Z');
        check_validation_pass(symbol->v0_text);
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
        expected.append(symbol->trailing_text);
        FUZZ_CHECK(out == expected);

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
        // Without an `h` there is no legacy hash element; without `s` and `K`
        // no v0 disambiguator and no typed constant: both forms agree.
        const std::string_view name =
            symbol->scheme == ManglingScheme::legacy ? symbol->legacy_name.body : symbol->v0_text;
        const bool may_differ = symbol->scheme == ManglingScheme::legacy
                                    ? name.find('h') != std::string_view::npos
                                    : name.find_first_of("sK") != std::string_view::npos;
        if (!may_differ) FUZZ_CHECK(alternate == plain);
    }
    return 0;
}
