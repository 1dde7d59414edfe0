// What a v0 rendering pass counts against its work budget. The budget's rule
// (its size, which steps count against it, and why it makes the time of a
// call linear in the length of its text) is stated once, in
// tolvimer/demangle.hpp at WORK_BUDGET_BASE; V0Renderer keeps the counts.
//
// The grammar steps counted: path, type, constant, pattern and
// generic-argument nodes, identifiers, back-reference jumps (JUMP_STEPS
// each, and as many per link of a chain), every RUN_BYTES_PER_STEP bytes of
// a number or digit run, every piece written (the quotes and each character
// of a quoted literal among them), every character of a punycode identifier
// decoded, and every code point that its decoding shifts up to insert
// another (insertions into the fixed buffer make the decoding quadratic in
// the identifier's length, so this work is counted as it is done).
//
// Outside back-references the pass reads each character once: an
// implementation path too, which is read detached instead of rendered, not
// in addition. The validation pass never jumps back, so it reads each
// character at most once and needs no budget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvimer::v0 {

inline constexpr std::size_t RUN_BYTES_PER_STEP = 2;
// A back-reference jump reads its number, keeps the cursor, checks for a
// chain and puts the cursor back: about the work of two grammar nodes.
inline constexpr std::uint64_t JUMP_STEPS = 2;

}  // namespace tolvimer::v0
