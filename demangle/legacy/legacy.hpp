// The legacy mangling: `_ZN`, length-prefixed elements, `E`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer::legacy {

struct LegacyParse {
    std::uint64_t element_count;
    std::string_view rest;  // the text after the terminating `E`
};

// Checks that `body` (the text after the prefix) is an element list ended
// by `E`, all of it ASCII, and counts the elements.
std::optional<LegacyParse> parse_legacy(std::string_view body) noexcept;

// Writes the elements of a name that parse_legacy accepted, joined by "::",
// with `$..$` escapes and `..` decoded; in the alternate form a trailing
// hash element is left out. Returns false when the sink refused a piece.
// `body` is the text after the prefix, `element_count` what parse_legacy
// counted in it.
[[nodiscard]] bool render_legacy(std::string_view body, std::uint64_t element_count, bool alternate_form,
                                 OutputSink& sink) noexcept;

// An element text `h` followed by hexadecimal digits only.
bool is_hash_element(std::string_view element) noexcept;

}  // namespace tolvimer::legacy
