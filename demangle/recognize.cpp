// Recognition of Rust symbols and the rendering driver.
//
// demangle_in_one_pass: both in one reading where the text allows it.
// recognize_symbol: strip a qualifying `.llvm.` suffix, try the legacy
// prefixes with the legacy parse, else the v0 prefixes with a validation pass
// of the v0 grammar, and judge what follows the name.
// render_symbol: the scheme's rendering through a SizeLimitedFmtAdapter, the
// size-limit marker if it was hit, then the trailing text.
#include "recognize.hpp"

#include "legacy/legacy.hpp"
#include "lib/characters.hpp"
#include "lib/fast_paths.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"
#include "v0/v0.hpp"

namespace tolvimer {
namespace {

constexpr std::string_view LLVM_SUFFIX = ".llvm.";

// The characters that may follow `.llvm.`: '0' to '9', 'A' to 'F' and '@',
// looked up in a table (the suffix is searched for in every text).
struct LlvmSuffixChars {
    bool allowed[256] = {};
    constexpr LlvmSuffixChars() noexcept {
        for (char c = '0'; c <= '9'; ++c) allowed[static_cast<unsigned char>(c)] = true;
        for (char c = 'A'; c <= 'F'; ++c) allowed[static_cast<unsigned char>(c)] = true;
        allowed[static_cast<unsigned char>('@')] = true;
    }
};
constexpr LlvmSuffixChars LLVM_SUFFIX_CHARS;

bool is_llvm_suffix_char(char c) noexcept {
    return LLVM_SUFFIX_CHARS.allowed[static_cast<unsigned char>(c)];
}

// The name without an `.llvm.` suffix whose rest is all upper-case hex digits
// and `@`. Only the first occurrence is considered.
//
// A qualifying first occurrence is followed by qualifying characters only,
// up to the end; so it is the one that ends where those characters, read
// backwards from the end, stop. That place is usually found within a
// character or two; the text before it is searched only when ".llvm." ends
// there, to make sure that no earlier occurrence comes first.
std::string_view strip_llvm_suffix(std::string_view text) noexcept {
    const char* const begin = text.data();
    const char* suffix = begin + text.size();
    if (!text.empty() && !is_llvm_suffix_char(begin[0])) {
        // The first character stops the search (as it does for every
        // symbol's prefix): no bound to check on the way.
        while (is_llvm_suffix_char(suffix[-1])) --suffix;
    } else {
        while (suffix != begin && is_llvm_suffix_char(suffix[-1])) --suffix;
    }
    const auto rest = static_cast<std::size_t>(suffix - begin);
    if (rest < LLVM_SUFFIX.size()) return text;
    if (text[rest - 1] != '.') return text;
    const std::size_t at = rest - LLVM_SUFFIX.size();
    if (text.substr(at, LLVM_SUFFIX.size()) != LLVM_SUFFIX) return text;
    // An earlier occurrence ends before `rest` (the '.' that ends this one
    // is not a qualifying character), so its own rest does not qualify.
    if (text.substr(0, rest - 1).find(LLVM_SUFFIX) != std::string_view::npos) return text;
    return text.substr(0, at);
}

// Prefixes are a few bytes long: compared inline rather than through a call
// to the library's memcmp.
bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[i] != prefix[i]) return false;
    }
    return true;
}

// Empty, or a dot followed by visible ASCII only (0x21 to 0x7E).
bool check_trailing_text(std::string_view t) noexcept {
    if (t.empty()) return true;
    if (t[0] != '.') return false;
    for (const char c : t) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// Writes a checked trailing text; mostly there is none.
bool write_trailing_text(std::string_view rest, OutputSink& sink) noexcept {
    return rest.empty() || sink.write_text(rest);
}

// The length of the legacy prefix (`_ZN`, `ZN` or `__ZN`) that `name` starts
// with; 0 when there is none.
std::size_t legacy_prefix_size(std::string_view name) noexcept {
    if (starts_with(name, "_ZN")) return 3;
    if (starts_with(name, "ZN")) return 2;
    if (starts_with(name, "__ZN")) return 4;
    return 0;
}

// After a complete rendering of a legacy name, its trailing text: checked,
// then written (mostly there is none).
OnePassResult end_with_trailing_text(std::string_view rest, OutputSink& sink) noexcept {
    if (rest.empty()) return OnePassResult::rendered;
    if (!check_trailing_text(rest)) return OnePassResult::not_a_symbol;
    return sink.write_text(rest) ? OnePassResult::rendered : OnePassResult::undecided;
}

// The length of the v0 prefix (`_R`, `R` or `__R`) that `name` starts with;
// 0 when there is none.
std::size_t v0_prefix_size(std::string_view name) noexcept {
    if (starts_with(name, "_R")) return 2;
    if (starts_with(name, "R")) return 1;
    if (starts_with(name, "__R")) return 3;
    return 0;
}

// Whether `count` base-62 digits at `digits` make a number that
// read_long_base62 reads without overflow, and one more with it: ten digits
// always do (62^10 is far below 2^64), eleven when they are below `lY`
// (21 * 62^10 + 60 * 62^9 < 2^64 - 2). The answer false says only that
// they may not.
bool digits_fit(const char* digits, std::size_t count) noexcept {
    if (count <= 10) return true;
    if (count > 11) return false;
    const std::uint8_t first = v0::BASE62_VALUES[static_cast<unsigned char>(digits[0])];
    return first < 21 || (first == 21 && v0::BASE62_VALUES[static_cast<unsigned char>(digits[1])] < 60);
}

// The base-62 digits from `p` on, up to the first character that is not
// one; their value is added to `value` (which wraps around past ten digits:
// digits_fit tells).
const char* skip_base62_digits(const char* p, const char* end, std::uint64_t& value) noexcept {
    for (std::uint8_t digit; p != end && (digit = v0::BASE62_VALUES[static_cast<unsigned char>(*p)]) < v0::BASE62_END;
         ++p) {
        value = value * 62 + digit;
    }
    return p;
}

// A second v0 path at `end` in one of the shapes that stand there nearly
// always: a back-reference ("B" <base-62-number>), or a crate root ("C"
// [<disambiguator>] <identifier>), whose numbers certainly fit (see
// digits_fit) and whose identifier has the common shape of
// read_short_identifier. Returns false, having moved nothing, for any other
// text (one that is not well-formed among it); else true, with `valid`
// telling whether the validation pass of render_path reads the path without
// an error, and `end` moved to where the path ends if so. A fresh validation
// pass at `end` opens one level for the path (far from MAX_NESTING), checks
// a back-reference (that it points strictly before its `B`) without
// following it and has no crate root kept, so these reads are all it does.
bool read_second_path(std::string_view v0_text, std::size_t& end, bool& valid) noexcept {
    const char* const text = v0_text.data();
    const char* const text_end = text + v0_text.size();
    const char tag = text[end];
    const char* p = text + end + 1;
    if (tag != 'B' && tag != 'C') return false;
    std::uint64_t number = 0;  // "_" is 0, "0_" is 1, ...
    if (tag == 'B' || (p != text_end && *p == 's')) {
        const char* const digits = tag == 'C' ? ++p : p;
#if TOLVIMER_SSE2
        // Fast path of the digit loop, the same end found where it matters
        // (the portable build leaves it out): a crate root's number is not
        // needed, only where its digits end, which one block tells when
        // there are at most eleven of them (more are refused below either
        // way).
        if (tag == 'C' && text_end - p >= 16) {
            p += v0::base62_digits_in_block(p);
        } else
#endif
        {
            p = skip_base62_digits(p, text_end, number);
        }
        if (p == text_end || *p != '_' || !digits_fit(digits, static_cast<std::size_t>(p - digits))) return false;
        if (p != digits) ++number;
        ++p;
    }
    if (tag == 'B') {
        valid = number < end;
    } else {
        std::string_view name;
        const std::size_t taken = v0::read_short_identifier(p, text_end, name);
        if (taken == 0) return false;
        p += taken;
        valid = true;
    }
    if (valid) end = static_cast<std::size_t>(p - text);
    return true;
}

// What recognition decides before reading the name: failure, a legacy
// name still to be read, or the v0 text still to be validated.
enum class FrontResult : std::uint8_t { not_a_symbol, legacy, v0 };

}  // namespace

// The only maker of DemangledSymbol.
class SymbolRecognizer {
public:
    static FrontResult recognize_front(std::string_view text, DemangledSymbol& symbol, bool& v0_brace) noexcept;
    static bool finish_legacy(DemangledSymbol& symbol) noexcept;
    static OnePassOutcome one_pass_legacy(std::string_view body, OutputSink& sink) noexcept;
    static bool finish_v0(DemangledSymbol& symbol, std::size_t end) noexcept;
    static std::optional<DemangledSymbol> recognize(std::string_view text) noexcept;
    static OnePassOutcome one_pass(std::string_view text, OutputSink& sink) noexcept;
    static OnePassOutcome one_pass_v0(std::string_view text, DemangledSymbol& symbol, bool brace,
                                      OutputSink& sink) noexcept;
};

// For a v0 name, `v0_brace` tells whether its text holds a '{' (see
// V0Renderer::may_hold_marker).
FrontResult SymbolRecognizer::recognize_front(std::string_view text, DemangledSymbol& symbol, bool& v0_brace) noexcept {
    const std::string_view name = strip_llvm_suffix(text);
    if (name.empty()) return FrontResult::not_a_symbol;

    if (const std::size_t prefix = legacy_prefix_size(name); prefix != 0) {
        // No legacy prefix starts like a v0 one, so the text is a legacy
        // name or not a symbol at all; the caller reads the name.
        symbol.scheme_ = ManglingScheme::legacy;
        symbol.name_text_ = name.substr(prefix);
        return FrontResult::legacy;
    }

    const std::size_t prefix = v0_prefix_size(name);
    if (prefix == 0) return FrontResult::not_a_symbol;
    const std::string_view v0_text = name.substr(prefix);
    if (v0_text.empty()) return FrontResult::not_a_symbol;
    if (v0_text[0] < 'A' || v0_text[0] > 'Z') return FrontResult::not_a_symbol;
    if (!is_all_ascii_noting_braces(v0_text, v0_brace)) return FrontResult::not_a_symbol;
    symbol.scheme_ = ManglingScheme::v0;
    symbol.name_text_ = v0_text;
    return FrontResult::v0;
}

// Reads the legacy name of `symbol` (its element list and what follows
// it). Sets the symbol's trailing text; false when the text is not a symbol.
bool SymbolRecognizer::finish_legacy(DemangledSymbol& symbol) noexcept {
    const auto parsed = legacy::parse_legacy(symbol.name_text_);
    if (!parsed || !check_trailing_text(parsed->rest)) return false;
    symbol.trailing_text_ = parsed->rest;
    return true;
}

// The rest of the v0 validation once the first path ended well at `end`: a
// second path if an upper-case letter follows (checked, never rendered), then
// the trailing text. Sets the symbol's trailing text; false when the text is
// not a symbol.
bool SymbolRecognizer::finish_v0(DemangledSymbol& symbol, std::size_t end) noexcept {
    const std::string_view v0_text = symbol.name_text_;
    if (end < v0_text.size() && v0_text[end] >= 'A' && v0_text[end] <= 'Z') {
        // Fast path of the validation pass below, the same answer and the
        // same end: the common shapes, read without a renderer.
        bool valid = true;
        if (fast::second_path && read_second_path(v0_text, end, valid)) {
            if (!valid) return false;
        } else if (!v0::validate_v0(v0_text, end)) {
            // A pass that begins at the end of the first path holds what the
            // one that read it holds there: no error, no open level, no
            // lifetime.
            return false;
        }
    }
    const std::string_view rest = v0_text.substr(end);
    if (!check_trailing_text(rest)) return false;
    symbol.trailing_text_ = rest;
    return true;
}

std::optional<DemangledSymbol> SymbolRecognizer::recognize(std::string_view text) noexcept {
    DemangledSymbol symbol;
    bool brace;
    switch (recognize_front(text, symbol, brace)) {
        case FrontResult::not_a_symbol: return std::nullopt;
        case FrontResult::legacy:
            if (!finish_legacy(symbol)) return std::nullopt;
            return symbol;
        case FrontResult::v0: break;
    }
    // The validation pass: the v0 grammar without a sink over the first path.
    std::size_t end = 0;
    if (!v0::validate_v0(symbol.name_text_, end)) return std::nullopt;
    if (!finish_v0(symbol, end)) return std::nullopt;
    return symbol;
}

std::optional<DemangledSymbol> recognize_symbol(std::string_view text) noexcept {
    return SymbolRecognizer::recognize(text);
}

OnePassOutcome demangle_in_one_pass(std::string_view text, OutputSink& sink) noexcept {
    return SymbolRecognizer::one_pass(text, sink);
}

OnePassOutcome SymbolRecognizer::one_pass(std::string_view text, OutputSink& sink) noexcept {
    DemangledSymbol symbol;
    bool brace = true;
    switch (recognize_front(text, symbol, brace)) {
        case FrontResult::not_a_symbol: return {OnePassResult::not_a_symbol, ManglingScheme::legacy};
        case FrontResult::legacy: return one_pass_legacy(symbol.name_text_, sink);
        case FrontResult::v0: break;
    }
    return one_pass_v0(text, symbol, brace, sink);
}

// The v0 text of `symbol`, recognized in `text` as far as recognize_front
// goes. Out of line: its renderer is large, and the frame of one_pass stays
// small for legacy names.
OnePassOutcome SymbolRecognizer::one_pass_v0(std::string_view text, DemangledSymbol& symbol, bool brace,
                                             OutputSink& sink) noexcept {
    // The rendering pass of render_symbol, before the validation pass. Both
    // read the first path with the same grammar and differ only where the
    // rendering pass does more: it follows back-references (errors met at
    // their targets are forgotten and reading resumes after them, where the
    // validation pass resumes too), names lifetimes (a check the validation
    // pass does not make) and decodes punycode (which falls back to a plain
    // form instead of failing). Outside back-reference targets both open the
    // same levels. So a rendering pass that ends holding no error proves that
    // the validation pass ends without one, at the same position.
    //
    // The trailing text never adds to a marker: it is visible ASCII, without
    // the space that every marker holds, and it begins with '.', which no
    // marker holds; so whether the output may hold one is decided by the
    // rendering and its text alone.
    constexpr ManglingScheme v0 = ManglingScheme::v0;
    bool rendered;
    bool exhausted;
    v0::V0Rendering rendering{false, false, 0};
    {
        SizeLimitedFmtAdapter adapter(sink);
        rendered = v0::render_v0(symbol.name_text_, adapter, rendering);
        adapter.finish();
        exhausted = adapter.exhausted();
    }
    const bool failed = rendering.failed;
    const bool may_hold_marker = brace || rendering.may_hold_marker;
    const std::size_t end = rendering.end;
    if (rendered && !exhausted && !failed) {
        if (!finish_v0(symbol, end)) return {OnePassResult::not_a_symbol, v0};
        if (!write_trailing_text(symbol.trailing_text_, sink)) return {OnePassResult::undecided, v0};
        return {OnePassResult::rendered, v0, may_hold_marker};
    }
    // A rendering that recorded an error or reached a limit wrote what
    // render_symbol writes up to here; whether the text is a symbol at all
    // (and where its trailing text begins) takes the validation pass.
    if (rendered == exhausted)
        return {OnePassResult::undecided, v0};  // a refusal of the sink itself, or a broken invariant
    const std::optional<DemangledSymbol> recognized = recognize_symbol(text);
    if (!recognized) return {OnePassResult::not_a_symbol, v0};
    if (exhausted && !sink.write_text(SIZE_LIMIT_MARKER)) return {OnePassResult::undecided, v0};
    if (!sink.write_text(recognized->trailing_text())) return {OnePassResult::undecided, v0};
    return {OnePassResult::rendered, v0, true};
}

// A legacy name is checked as it is written: it is read once. When the sink
// refused a piece, or the size limit was reached, the rest of the name was
// not read: recognition reads it all again, to tell whether the text is a
// symbol and where its trailing text begins.
OnePassOutcome SymbolRecognizer::one_pass_legacy(std::string_view body, OutputSink& sink) noexcept {
    constexpr ManglingScheme legacy = ManglingScheme::legacy;
    // A name that fits the sink's window and the size limit, whatever it
    // turns out to be, is written straight into the window.
    if (const std::size_t room = legacy::in_place_room(body);
        room <= OUTPUT_SIZE_LIMIT && room <= SizeLimitedFmtAdapter::room_of(sink)) {
        char* out = SizeLimitedFmtAdapter::cursor_of(sink);
        const legacy::LegacyRendering rendering = legacy::write_legacy_in_place(body, sink.alternate_form(), out);
        if (rendering.reading != legacy::LegacyReading::complete) return {OnePassResult::not_a_symbol, legacy};
        SizeLimitedFmtAdapter::advance_to(sink, out);
        // The trailing text adds to no marker (see one_pass_v0): the writer
        // tells whether the name may hold one.
        return {end_with_trailing_text(rendering.rest, sink), legacy, rendering.may_hold_marker};
    }
    legacy::LegacyRendering rendering;
    bool exhausted;
    {
        SizeLimitedFmtAdapter adapter(sink);
        rendering = legacy::read_and_render_legacy(body, sink.alternate_form(), adapter);
        adapter.finish();
        exhausted = adapter.exhausted();
    }
    switch (rendering.reading) {
        case legacy::LegacyReading::not_a_name: return {OnePassResult::not_a_symbol, legacy};
        case legacy::LegacyReading::complete:
            return {end_with_trailing_text(rendering.rest, sink), legacy, rendering.may_hold_marker};
        case legacy::LegacyReading::stopped: break;
    }
    if (!exhausted) return {OnePassResult::undecided, legacy};  // a refusal of the sink itself
    const auto parsed = legacy::parse_legacy(body);
    if (!parsed || !check_trailing_text(parsed->rest)) return {OnePassResult::not_a_symbol, legacy};
    if (!sink.write_text(SIZE_LIMIT_MARKER)) return {OnePassResult::undecided, legacy};
    return {sink.write_text(parsed->rest) ? OnePassResult::rendered : OnePassResult::undecided, legacy};
}

RenderStatus render_symbol(const DemangledSymbol& symbol, OutputSink& sink) noexcept {
    bool rendered;
    bool exhausted;
    {
        SizeLimitedFmtAdapter adapter(sink);
        if (symbol.scheme() == ManglingScheme::legacy) {
            // Recognition read the name, so the reading only stops early.
            rendered = legacy::read_and_render_legacy(symbol.name_text(), sink.alternate_form(), adapter).reading ==
                       legacy::LegacyReading::complete;
        } else {
            v0::V0Rendering rendering;
            rendered = v0::render_v0(symbol.name_text(), adapter, rendering);
        }
        adapter.finish();
        exhausted = adapter.exhausted();
    }
    if (exhausted) {
        if (rendered) return RenderStatus::broken_invariant;
        if (!sink.write_text(SIZE_LIMIT_MARKER)) return RenderStatus::refused;
    } else if (!rendered) {
        return RenderStatus::refused;
    }
    return write_trailing_text(symbol.trailing_text(), sink) ? RenderStatus::complete : RenderStatus::refused;
}

}  // namespace tolvimer
