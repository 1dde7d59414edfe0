// The error markers of the core's output that make tolvimer.demangle raise
// DemangleError, and the message stem of each. Shared by the module and by
// the text filter's native engine (scan/), which leaves unchanged every
// symbol that tolvimer.demangle would refuse.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer {

// How a rendered text is judged: the first row whose marker occurs anywhere
// in the output gives the message stem.
struct FailureMarker {
    std::string_view marker;
    std::string_view stem;
};
inline constexpr FailureMarker failure_markers[] = {
    {INVALID_SYNTAX_MARKER, "invalid syntax"},
    {RECURSION_LIMIT_MARKER, "recursion limit reached"},
    {SIZE_LIMIT_MARKER, "size limit reached"},
};
static_assert(INVALID_SYNTAX_MARKER[0] == '{' && RECURSION_LIMIT_MARKER[0] == '{' && SIZE_LIMIT_MARKER[0] == '{',
              "first_failure_marker looks for markers at '{' only");

// The row of failure_markers that judges `text`: the first row, in table
// order, whose marker occurs anywhere in it; null when none does. Every
// marker begins with '{', so one scan for that byte finds all candidates.
inline const FailureMarker* first_failure_marker(std::string_view text) noexcept {
    constexpr std::size_t rows = sizeof failure_markers / sizeof failure_markers[0];
    std::size_t best = rows;
    const char* const end = text.data() + text.size();
    const char* brace = text.data();
    while (best != 0 && (brace = static_cast<const char*>(
                             std::memchr(brace, '{', static_cast<std::size_t>(end - brace)))) != nullptr) {
        const std::string_view rest(brace, static_cast<std::size_t>(end - brace));
        for (std::size_t row = 0; row < best; ++row) {
            if (rest.substr(0, failure_markers[row].marker.size()) == failure_markers[row].marker) {
                best = row;
                break;
            }
        }
        ++brace;
    }
    return best == rows ? nullptr : &failure_markers[best];
}

}  // namespace tolvimer
