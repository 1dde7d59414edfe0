// The crate roots a v0 pass keeps in its renderer record's slots, so that a
// crate root read again (through a back-reference or a detached
// implementation path) need not be read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "v0/bracketed_hex.hpp"
#include "v0/cursor.hpp"

namespace tolvimer::v0 {

// A crate root as read from the text after its `C`, kept by the pass that
// read it so that it need not be read again (see render_crate_root in
// paths.cpp, which alone stores and reads these). Only the position of a
// slot is set when the pass begins: the other fields are read only after a
// crate root was stored in it.
struct V0CrateRoot {
    std::size_t position = SIZE_MAX;  // of the character after `C`
    std::size_t end;
    std::size_t disambiguator_chars;  // 0 when there is none
    const char* name_data;
    std::size_t name_size;
    bool name_punycode;

    V0Identifier name() const noexcept { return {std::string_view(name_data, name_size), name_punycode}; }

    // "[" <hex> "]" for the plain form, made once; from bracketed_start on.
    // Bytes follow it, so that BRACKETED_HEX_SIZE bytes from where it starts
    // may be copied whole (V0Renderer::write_crate_within_window).
    char bracketed[2 * BRACKETED_HEX_SIZE];
    std::uint8_t bracketed_start;
    std::string_view bracketed_hex() const noexcept {
        return std::string_view(bracketed + bracketed_start, BRACKETED_HEX_SIZE - bracketed_start);
    }
};
inline constexpr std::size_t CRATE_ROOT_SLOTS = 8;

}  // namespace tolvimer::v0
