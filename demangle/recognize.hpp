// Recognition and rendering in one reading: the first step of `demangle`,
// and a white-box entry for the fuzz targets and measurements.
#pragma once

#include <cstdint>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer {

enum class OnePassResult : std::uint8_t {
    not_a_symbol,  // recognize_symbol fails on the text; the sink may hold a partial rendering
    rendered,      // the sink holds what render_symbol writes, which completed
    undecided,     // the sink refused a piece (or a renderer broke its contract): discard
                   // what the sink holds and use the two steps
};

struct OnePassOutcome {
    OnePassResult result;
    ManglingScheme scheme;  // meaningful unless the result is not_a_symbol
    // When rendered: false only when the sink's new text is known to hold
    // no error marker (a v0 rendering wrote none and read no '{' that could
    // begin one, see V0Renderer::may_hold_marker; a legacy name whose
    // elements were all written in place read no '{' and decoded none that
    // could begin one, see legacy::write_element_in_place); true when it
    // may hold one, and a search tells.
    bool may_hold_marker = true;
};

// Recognition and rendering in one go, with the outcome of recognize_symbol
// followed by render_symbol, for a sink that can be emptied when the answer
// is `undecided`. A legacy name is checked and rendered in one reading. The
// validation pass that recognize_symbol runs over a v0 name reads the same
// grammar as the rendering, so a rendering that ends without an error marker
// and within the size limit already proves the name well-formed: such a name
// is read once instead of twice. A v0 rendering that met an error or the size
// limit is kept, and only the validation pass runs after it, to decide
// whether the text is a symbol at all.
OnePassOutcome demangle_in_one_pass(std::string_view text, OutputSink& sink) noexcept;

}  // namespace tolvimer
