// Recognition of Rust symbols and the rendering driver.
//
// recognize_symbol: strip a qualifying `.llvm.` suffix, try the legacy
// prefixes with the legacy parse, else the v0 prefixes with a validation pass
// of the v0 grammar, and judge what follows the name.
// render_symbol: the scheme's rendering through a SizeLimitedFmtAdapter, the
// size-limit marker if it was hit, then the trailing text.
#include <initializer_list>

#include "legacy/legacy.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"
#include "v0/renderer.hpp"

namespace tolvimer {
namespace {

constexpr std::string_view LLVM_SUFFIX = ".llvm.";

bool is_llvm_suffix_char(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '@';
}

// The name without an `.llvm.` suffix whose rest is all upper-case hex digits
// and `@`. Only the first occurrence is considered.
std::string_view strip_llvm_suffix(std::string_view text) noexcept {
    const std::size_t at = text.find(LLVM_SUFFIX);
    if (at == std::string_view::npos) return text;
    for (const char c : text.substr(at + LLVM_SUFFIX.size())) {
        if (!is_llvm_suffix_char(c)) return text;
    }
    return text.substr(0, at);
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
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

std::string_view strip_prefix(std::string_view name, std::initializer_list<std::string_view> prefixes,
                              bool& found) noexcept {
    for (const std::string_view prefix : prefixes) {
        if (starts_with(name, prefix)) {
            found = true;
            return name.substr(prefix.size());
        }
    }
    found = false;
    return name;
}

// Runs the v0 grammar without a sink over `v0_text`: one path, and a second
// one if an upper-case letter follows. Returns where the mangled name ends,
// or nothing when the grammar rejects the text.
std::optional<std::size_t> validate_v0(std::string_view v0_text) noexcept {
    v0::V0Renderer validator(v0_text, nullptr);
    // Without a sink nothing can refuse, so the results are always true.
    (void)v0::render_path(validator, false);
    if (validator.has_error()) return std::nullopt;
    const char next = validator.cursor().peek_byte();
    if (next >= 'A' && next <= 'Z') {
        (void)v0::render_path(validator, false);
        if (validator.has_error()) return std::nullopt;
    }
    return validator.cursor().position;
}

}  // namespace

std::optional<DemangledSymbol> recognize_symbol(std::string_view text) noexcept {
    const std::string_view name = strip_llvm_suffix(text);
    if (name.empty()) return std::nullopt;

    bool found = false;
    const std::string_view body = strip_prefix(name, {"_ZN", "ZN", "__ZN"}, found);
    if (found) {
        if (const auto parsed = legacy::parse_legacy(body)) {
            if (!check_trailing_text(parsed->rest)) return std::nullopt;
            DemangledSymbol symbol;
            symbol.scheme = ManglingScheme::legacy;
            symbol.legacy_name = LegacyName{body, parsed->element_count};
            symbol.trailing_text = parsed->rest;
            return symbol;
        }
    }

    const std::string_view v0_text = strip_prefix(name, {"_R", "R", "__R"}, found);
    if (!found || v0_text.empty()) return std::nullopt;
    if (v0_text[0] < 'A' || v0_text[0] > 'Z') return std::nullopt;
    for (const char c : v0_text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    const std::optional<std::size_t> end = validate_v0(v0_text);
    if (!end) return std::nullopt;
    const std::string_view rest = v0_text.substr(*end);
    if (!check_trailing_text(rest)) return std::nullopt;

    DemangledSymbol symbol;
    symbol.scheme = ManglingScheme::v0;
    symbol.v0_text = v0_text;
    symbol.trailing_text = rest;
    return symbol;
}

RenderStatus render_symbol(const DemangledSymbol& symbol, OutputSink& sink) noexcept {
    bool rendered;
    bool exhausted;
    {
        SizeLimitedFmtAdapter adapter(sink);
        if (symbol.scheme == ManglingScheme::legacy) {
            rendered = legacy::render_legacy(symbol.legacy_name, sink.alternate_form(), adapter);
        } else {
            v0::V0Renderer renderer(symbol.v0_text, &adapter);
            rendered = v0::render_path(renderer, true);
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
    return sink.write_text(symbol.trailing_text) ? RenderStatus::complete : RenderStatus::refused;
}

}  // namespace tolvimer
