// A crate's disambiguator as the plain form shows it: "[" <hex> "]". Made
// once per crate root (v0/crate_roots.hpp); implemented in v0/renderer.cpp,
// with the renderer's other writers of numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvimer::v0 {

// "[", the sixteen hex digits of a 64-bit value and "]".
inline constexpr std::size_t BRACKETED_HEX_SIZE = 18;
// Writes "[" <hex> "]" of `value` (lower-case, no leading zeros) to the end
// of the BRACKETED_HEX_SIZE bytes at `text`; returns where it starts.
std::size_t format_bracketed_hex(std::uint64_t value, char* text) noexcept;

}  // namespace tolvimer::v0
