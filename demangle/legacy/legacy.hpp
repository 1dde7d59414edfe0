// The legacy mangling: `_ZN`, length-prefixed elements, `E`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer::legacy {

struct LegacyParse {
    std::uint64_t element_count;
    std::string_view rest;  // the text after the terminating `E`
};

// Checks that `body` (the text after the prefix) is an element list ended
// by `E`, all of it ASCII, and counts the elements.
std::optional<LegacyParse> parse_legacy(std::string_view body) noexcept;

// Writes one element text decoded, a piece at a time through `write_text`
// and `write_char`: `$..$` escapes as their characters, `..` as "::" (see
// legacy.cpp). Returns false when the sink refused a piece. The general
// writer of an element, which the one-reading writers below shortcut where
// the output has room.
[[nodiscard]] bool write_element_pieces(std::string_view text, OutputSink& sink) noexcept;

enum class LegacyReading : std::uint8_t {
    not_a_name,  // parse_legacy would refuse `body` for a fault before the end of its `E`
    complete,    // the whole name was written
    stopped,     // the sink refused a piece; the text after it was not read
};

struct LegacyRendering {
    LegacyReading reading;
    std::string_view rest;  // when complete: the text after the terminating `E`
    // When complete: false only when what was written is known to hold no
    // error marker (see write_element_in_place in legacy.cpp).
    bool may_hold_marker = true;
};

// Checks `body` (the text after the prefix) as parse_legacy does and writes
// the name, in one reading: the elements joined by "::", each decoded as
// write_element_pieces writes it; in the alternate form a trailing hash
// element is left out. Each element is checked and written as soon as its
// length is read (piece for piece where the window of `sink` is short, in
// place where it has room for the whole element). Whether `body` is a name
// is known only at the end: a reading that finds it is not leaves the
// elements before the fault written. The text after the `E` is left to the
// caller, who checks it as trailing text (which is ASCII).
LegacyRendering read_and_render_legacy(std::string_view body, bool alternate_form,
                                       SizeLimitedFmtAdapter& sink) noexcept;

// The room that write_legacy_in_place needs to write the name in `body`:
// twice its size and a little more; SIZE_MAX when the core is built without
// that fast path (TOLVIMER_FAST_LEGACY_IN_PLACE off), so that no caller
// takes it.
std::size_t in_place_room(std::string_view body) noexcept;

// read_and_render_legacy into memory at `out` that has in_place_room(body)
// bytes of room, so that nothing is refused and there is no sink to ask:
// when complete, `out` is moved past the name written.
LegacyRendering write_legacy_in_place(std::string_view body, bool alternate_form, char*& out) noexcept;

// An element text `h` followed by hexadecimal digits only.
bool is_hash_element(std::string_view element) noexcept;

}  // namespace tolvimer::legacy
