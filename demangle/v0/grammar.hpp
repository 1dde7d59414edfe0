// The v0 grammar steps, one function per production, and the table of the
// basic types. Each step takes the renderer record of its pass (see
// v0/renderer.hpp for the passes, the error protocol and the work budget)
// and is defined in the file of its part of the grammar: paths.cpp,
// types.cpp, constants.cpp, punycode.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "tolvimer/demangle.hpp"
#include "v0/cursor.hpp"
#include "v0/renderer.hpp"

// Returns from the enclosing step when a write or sub-step was refused.
#define TOLVIMER_TRY(expr)         \
    do {                           \
        if (!(expr)) return false; \
    } while (false)

namespace tolvimer::v0 {

// <path> in value position (generic arguments introduced by "::<") or not.
[[nodiscard]] bool render_path(V0Renderer& r, bool value_position) noexcept;
// The same, from the tag on, while the renderer holds a cursor.
[[nodiscard]] bool render_path_node(V0Renderer& r, bool value_position) noexcept;
// <generic-arg>* `E`, separated by ", ".
[[nodiscard]] bool render_generic_args(V0Renderer& r) noexcept;
// <generic-arg> = <lifetime> | `K` <const> | <type>
[[nodiscard]] bool render_generic_arg(V0Renderer& r) noexcept;
// A lifetime by its de Bruijn index: 0 is '_, 1 the innermost bound one.
[[nodiscard]] bool render_lifetime(V0Renderer& r, std::uint64_t index) noexcept;
// The name of the basic type a lower-case letter stands for (integer
// constants use them as suffixes), or an empty view. Inline: a generic
// argument is most often a basic type.
inline std::string_view basic_type_name(char tag) noexcept {
    switch (tag) {
        case 'a': return "i8";
        case 'b': return "bool";
        case 'c': return "char";
        case 'd': return "f64";
        case 'e': return "str";
        case 'f': return "f32";
        case 'h': return "u8";
        case 'i': return "isize";
        case 'j': return "usize";
        case 'l': return "i32";
        case 'm': return "u32";
        case 'n': return "i128";
        case 'o': return "u128";
        case 'p': return "_";
        case 's': return "i16";
        case 't': return "u16";
        case 'u': return "()";
        case 'v': return "...";
        case 'x': return "i64";
        case 'y': return "u64";
        case 'z': return "!";
        default: return {};
    }
}

// <type>
[[nodiscard]] bool render_type(V0Renderer& r) noexcept;
// <const>; `as_argument` sets aggregates apart with braces.
[[nodiscard]] bool render_constant(V0Renderer& r, bool as_argument) noexcept;
// Writes an identifier, decoding punycode (or showing "punycode{...}").
[[nodiscard]] bool render_identifier(const V0Identifier& id, OutputSink& sink) noexcept;

}  // namespace tolvimer::v0
