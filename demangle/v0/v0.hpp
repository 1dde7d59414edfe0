// The v0 mangling: `_R`, then a grammar of paths, types and constants with
// back-references into its own text. Recognition and the rendering driver
// use these two passes over a path; the grammar itself is in v0/grammar.hpp.
//
// Both are inline: each builds the renderer record of its pass in its
// caller's frame and calls into the grammar directly, as the caller would.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/portability.hpp"
#include "lib/size_limited_adapter.hpp"
#include "v0/grammar.hpp"

namespace tolvimer::v0 {

// The validation pass over the path that begins at `position` of `text` (a
// v0 text: everything after the prefix), with nothing read before it: the
// grammar without output, back-references checked but not followed. Moves
// `position` to where the path ends; false when it is malformed or nests too
// deep.
[[nodiscard]] TOLVIMER_ALWAYS_INLINE bool validate_v0(std::string_view text, std::size_t& position) noexcept {
    V0Renderer validator(text);
    validator.cursor().position = position;
    // The validation pass writes nothing and has no budget, so it always
    // returns true.
    (void)render_path(validator, false);
    if (validator.has_error()) return false;
    position = validator.cursor().position;
    return true;
}

// What the rendering pass over a v0 text found, besides what it wrote.
struct V0Rendering {
    bool failed;           // the pass ended holding an error (its marker is written)
    bool may_hold_marker;  // see V0Renderer::may_hold_marker
    std::size_t end;       // unless failed: where the first path ends
};

// The rendering pass over the first path of `text`, in value position,
// through `output`, with the work budget of the text. False when `output`
// refused a piece, or the work budget ran out; `rendering` tells the rest.
[[nodiscard]] TOLVIMER_ALWAYS_INLINE bool render_v0(std::string_view text, SizeLimitedFmtAdapter& output,
                                                    V0Rendering& rendering) noexcept {
    V0Renderer renderer(text, output);
    const bool written = render_path(renderer, true);
    rendering.failed = renderer.has_error();
    rendering.may_hold_marker = renderer.may_hold_marker();
    if (!rendering.failed) rendering.end = renderer.cursor().position;
    return written;
}

}  // namespace tolvimer::v0
