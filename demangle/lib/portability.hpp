// What the core asks of the compiler and the machine: function attributes,
// and (from the public tolvimer/bytes.hpp) the use of SIMD instructions.
#pragma once

#include "tolvimer/bytes.hpp"

// ---------------------------------------------------------------------------
// Attributes

// TOLVIMER_NOINLINE keeps a helper out of the frames of the recursive grammar
// steps that call it: v0 nesting goes 500 levels deep, so what those frames
// hold matters, and locals that only a leaf needs belong in the leaf's own
// frame. TOLVIMER_ALWAYS_INLINE puts the steps of a hot loop into it whatever
// the compiler makes of their size, so that its cursors stay in registers.
// TOLVIMER_COLD keeps a rarely taken path out of the loops that are.
#if defined(_MSC_VER)
#define TOLVIMER_NOINLINE __declspec(noinline)
#define TOLVIMER_ALWAYS_INLINE __forceinline
#define TOLVIMER_COLD
#else
#define TOLVIMER_NOINLINE __attribute__((noinline))
#define TOLVIMER_ALWAYS_INLINE inline __attribute__((always_inline))
#define TOLVIMER_COLD __attribute__((cold, noinline))
#endif
