// The two steps of tolvimer::demangle, apart: recognition, then the
// rendering of what was recognised into any sink, with the error markers
// that a rendering may hold. Not part of the core's public interface
// (tolvimer/demangle.hpp): the core itself, its tests, fuzz targets and
// measurements, and tools/compare_driver.cpp use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvimer/demangle.hpp"

// Announces the front door, tolvimer::demangle, to code that builds against
// several revisions of the core (tools/compare_driver.cpp). Revisions before
// this header define it, with the two steps, in tolvimer/demangle.hpp.
#define TOLVIMER_FRONT_DOOR 1

namespace tolvimer {

// The error markers that the renderers write into the output.
inline constexpr std::string_view INVALID_SYNTAX_MARKER = "{invalid syntax}";
inline constexpr std::string_view RECURSION_LIMIT_MARKER = "{recursion limit reached}";
inline constexpr std::string_view SIZE_LIMIT_MARKER = "{size limit reached}";

// ---------------------------------------------------------------------------
// The two steps, for callers that want them apart: recognition, then the
// rendering of what was recognised into any sink. `demangle` gives the same
// text (for a symbol that it renders), and decides the outcome from it.

class SymbolRecognizer;

// A recognised Rust symbol. Only `recognize_symbol` makes one, so that
// `render_symbol` can rely on what recognition checked; every view points
// into the text given to `recognize_symbol`, which must outlive the
// rendering.
class DemangledSymbol {
public:
    ManglingScheme scheme() const noexcept { return scheme_; }
    // The name after its prefix (and without an `.llvm.` suffix): for a
    // legacy name the element list with its `E` and what follows, for a v0
    // name everything after `_R`.
    std::string_view name_text() const noexcept { return name_text_; }
    // Empty, or `.` followed by visible ASCII: written after the rendering.
    std::string_view trailing_text() const noexcept { return trailing_text_; }

private:
    friend class SymbolRecognizer;
    DemangledSymbol() noexcept = default;

    ManglingScheme scheme_ = ManglingScheme::legacy;
    std::string_view name_text_;
    std::string_view trailing_text_;
};

// Decides whether `text` is a Rust symbol (legacy or v0, with an optional
// `.llvm.` suffix and trailing text). Reads the text in place.
std::optional<DemangledSymbol> recognize_symbol(std::string_view text) noexcept;

enum class RenderStatus : std::uint8_t {
    complete,          // everything was written (possibly with error markers)
    refused,           // the caller's sink refused a piece
    broken_invariant,  // a renderer reported success after a refusal: a bug
};

// Writes the readable form of `symbol` into `sink`: the rendering (cut off
// by "{size limit reached}" past OUTPUT_SIZE_LIMIT bytes, or when a v0 name
// would take more than its work budget of grammar steps), then the trailing
// text. The sink's `alternate_form` chooses the form. Error markers stay in
// the text; judging them is the caller's.
//
// `render_symbol` reads its symbol's text while it writes: that text must
// lie apart from the sink's memory (neither in its window nor in what a
// buffer keeps, which moves when the buffer grows). `demangle` takes care of
// that itself (see there).
RenderStatus render_symbol(const DemangledSymbol& symbol, OutputSink& sink) noexcept;

}  // namespace tolvimer
