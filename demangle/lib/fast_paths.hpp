// The switches of the core's fast paths.
//
// A fast path is a shortcut beside a general function: for the inputs it
// takes, it gives the same output and counts the same steps of the work
// budget, only with less work. Each can be turned off when the core is built
// (the CMake options TOLVIMER_FAST_PATHS and TOLVIMER_FAST_PATHS_OFF set the
// macros below), so that the tests can compare a core with them against one
// without them. The code tests the constexpr flags of tolvimer::fast with
// `if constexpr`, so both sides are compiled in every build.
#pragma once

#include "tolvimer/bytes.hpp"

// ---------------------------------------------------------------------------
// Fast-path switches: 1 (on) unless the build defines them. TOLVIMER_FAST_PATHS
// gives the default of every one.

#if !defined(TOLVIMER_FAST_PATHS)
#define TOLVIMER_FAST_PATHS 1
#endif
// v0: the nested-name run, a plain nested name read in the loop of
// render_path_node instead of by render_nested_name.
#if !defined(TOLVIMER_FAST_NESTED_RUN)
#define TOLVIMER_FAST_NESTED_RUN TOLVIMER_FAST_PATHS
#endif
// v0: crate roots kept by position and reused instead of read again.
#if !defined(TOLVIMER_FAST_CRATE_ROOT_CACHE)
#define TOLVIMER_FAST_CRATE_ROOT_CACHE TOLVIMER_FAST_PATHS
#endif
// v0: pieces written straight into the sink's window, steps counted together.
#if !defined(TOLVIMER_FAST_WINDOW)
#define TOLVIMER_FAST_WINDOW TOLVIMER_FAST_PATHS
#endif
// v0: a short name copied as a whole 16-byte block into the window (a crate's
// name, and its bracketed disambiguator as one whole block after it).
#if !defined(TOLVIMER_FAST_PADDED_COPY)
#define TOLVIMER_FAST_PADDED_COPY TOLVIMER_FAST_PATHS
#endif
// v0: a crate disambiguator of at most eleven digits read without overflow
// checks.
#if !defined(TOLVIMER_FAST_SHORT_DISAMBIGUATOR)
#define TOLVIMER_FAST_SHORT_DISAMBIGUATOR TOLVIMER_FAST_PATHS
#endif
// v0: a crate disambiguator checked without forming its value where the
// output does not show it.
#if !defined(TOLVIMER_FAST_SKIPPED_DISAMBIGUATOR)
#define TOLVIMER_FAST_SKIPPED_DISAMBIGUATOR TOLVIMER_FAST_PATHS
#endif
// The front door: no search for error markers in a rendering known to hold
// none (nothing written that could make one, or no '{' in it).
#if !defined(TOLVIMER_FAST_MARKER_SKIP)
#define TOLVIMER_FAST_MARKER_SKIP TOLVIMER_FAST_PATHS
#endif
// v0: a second path of a common shape (a back-reference, a crate root)
// validated without a renderer.
#if !defined(TOLVIMER_FAST_SECOND_PATH)
#define TOLVIMER_FAST_SECOND_PATH TOLVIMER_FAST_PATHS
#endif
// Legacy: a whole name written in place into memory known to have room.
#if !defined(TOLVIMER_FAST_LEGACY_IN_PLACE)
#define TOLVIMER_FAST_LEGACY_IN_PLACE TOLVIMER_FAST_PATHS
#endif
// Legacy: plain runs searched and copied a block at a time.
#if !defined(TOLVIMER_FAST_LEGACY_BLOCKS)
#define TOLVIMER_FAST_LEGACY_BLOCKS TOLVIMER_FAST_PATHS
#endif
// Legacy: a name too long for the worst case of the window written in place
// while each element fits it.
#if !defined(TOLVIMER_FAST_LEGACY_IN_ROOM)
#define TOLVIMER_FAST_LEGACY_IN_ROOM TOLVIMER_FAST_PATHS
#endif

namespace tolvimer::fast {

inline constexpr bool nested_run = TOLVIMER_FAST_NESTED_RUN != 0;
inline constexpr bool crate_root_cache = TOLVIMER_FAST_CRATE_ROOT_CACHE != 0;
inline constexpr bool window = TOLVIMER_FAST_WINDOW != 0;
inline constexpr bool padded_copy = TOLVIMER_FAST_PADDED_COPY != 0;
inline constexpr bool short_disambiguator = TOLVIMER_FAST_SHORT_DISAMBIGUATOR != 0;
inline constexpr bool skipped_disambiguator = TOLVIMER_FAST_SKIPPED_DISAMBIGUATOR != 0;
inline constexpr bool marker_skip = TOLVIMER_FAST_MARKER_SKIP != 0;
inline constexpr bool second_path = TOLVIMER_FAST_SECOND_PATH != 0;
inline constexpr bool legacy_in_place = TOLVIMER_FAST_LEGACY_IN_PLACE != 0;
inline constexpr bool legacy_blocks = TOLVIMER_FAST_LEGACY_BLOCKS != 0;
inline constexpr bool legacy_in_room = TOLVIMER_FAST_LEGACY_IN_ROOM != 0;
inline constexpr bool sse2 = TOLVIMER_SSE2 != 0;

}  // namespace tolvimer::fast
