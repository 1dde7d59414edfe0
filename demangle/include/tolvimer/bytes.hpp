// Byte-scanning helpers shared by the core and the programs built on it (the
// text filter's scanner): whether 16-byte SSE2 blocks are used, the lowest
// set bit of a block's mask, and a prefetch hint.
//
// TOLVIMER_PORTABLE (a compile definition of the core's CMake target, which
// everything linking the core inherits) turns off every use of SIMD
// instructions, forcing the portable code that runs where SSE2 is missing;
// that code can only be selected by the preprocessor, since the intrinsics
// exist on x86 alone.
#pragma once

#include <cstddef>

#if !defined(TOLVIMER_PORTABLE)
#define TOLVIMER_PORTABLE 0
#endif

// TOLVIMER_SSE2 is 1 where the SSE2 intrinsics are used.
#if !TOLVIMER_PORTABLE && (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64))
#define TOLVIMER_SSE2 1
#include <emmintrin.h>
#else
#define TOLVIMER_SSE2 0
#endif

namespace tolvimer {

// The index of the lowest bit set in `mask`, which is not 0.
#if defined(_MSC_VER)
__forceinline
#else
inline __attribute__((always_inline))
#endif
    std::size_t lowest_set_bit(unsigned mask) noexcept {
#if defined(__GNUC__)
    return static_cast<std::size_t>(__builtin_ctz(mask));
#else
    std::size_t i = 0;
    while ((mask >> i & 1u) == 0) ++i;
    return i;
#endif
}

// A hint that the cache line at `address` will be read soon.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace tolvimer
