// Copies of short pieces of text, for the core's writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/portability.hpp"

namespace tolvimer {

// The first and the last sizeof(Word) bytes of a piece of sizeof(Word) to
// 2 * sizeof(Word) bytes.
template <typename Word>
inline void copy_overlapping(char* to, const char* from, std::size_t size) noexcept {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}

// Short pieces with at most two overlapping loads and stores of a
// power-of-two width. Kept out of line: one copy serves every caller.
TOLVIMER_NOINLINE inline void copy_variable_piece(char* to, const char* from, std::size_t size) noexcept {
    if (size > 16) {
        std::memcpy(to, from, size);
    } else if (size >= 8) {
        copy_overlapping<std::uint64_t>(to, from, size);
    } else if (size >= 4) {
        copy_overlapping<std::uint32_t>(to, from, size);
    } else if (size != 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

// Copies `size` bytes. A piece of a size known at compile time (a literal)
// becomes a plain store; the others are mostly a few bytes long and are
// copied without a call into the library's memcpy.
TOLVIMER_ALWAYS_INLINE void copy_piece(char* to, const char* from, std::size_t size) noexcept {
#if defined(__GNUC__)
    if (__builtin_constant_p(size)) {
        std::memcpy(to, from, size);
        return;
    }
#endif
    copy_variable_piece(to, from, size);
}

}  // namespace tolvimer
