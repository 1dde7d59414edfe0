#!/usr/bin/env python3
"""Generate demangle/v0/unicode_tables.cpp from the Unicode character data.

The quoting of char and str literals writes a character as it is when it is
printable (U+0020 to U+007E, and from U+007F on every character whose
general category is none of Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs) and, from U+0300
on, does not have the Grapheme_Extend property; otherwise it escapes it. Both
classifications come from tools/unicode/unicode-17.0-escape-data.txt, whose
lines read

    first..last ; Property
    codepoint ; Property

with hexadecimal code points and inclusive ranges. The data file lists the
unassigned code points (Cn) explicitly, so the non-printable set is the plain
union of the listed ranges; nothing has to be derived from gaps.

The script deliberately does not use the `unicodedata` module: its Unicode
version is that of the running interpreter, not that of the data file.

The C++ file holds the answer for every code point, one bit each, as a
two-level table: the code space in blocks of BLOCK_SIZE code points, a byte
per block that numbers its bit pattern, and each distinct pattern once. A
lookup is two loads, whatever the code point.

Usage, from anywhere:

    python3 tools/gen_unicode_tables.py          # rewrite the C++ file
    python3 tools/gen_unicode_tables.py --check  # exit 1 if it is stale
"""

import argparse
import re
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
DATA_PATH = REPO_ROOT / "tools" / "unicode" / "unicode-17.0-escape-data.txt"
OUTPUT_PATH = REPO_ROOT / "demangle" / "v0" / "unicode_tables.cpp"

MAX_CODE_POINT = 0x10FFFF

NON_PRINTABLE_CATEGORIES = ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs")
# Listed for reference; only used to check the data for consistency.
MARK_CATEGORIES = ("Mn", "Me")
GENERAL_CATEGORIES = NON_PRINTABLE_CATEGORIES + MARK_CATEGORIES
GRAPHEME_EXTEND = "Grapheme_Extend"
KNOWN_PROPERTIES = GENERAL_CATEGORIES + (GRAPHEME_EXTEND,)

LINE_RE = re.compile(r"^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*([A-Za-z_]+)$")
VERSION_RE = re.compile(r"^#\s*Unicode (\d+\.\d+\.\d+)\b")

# Code points per block of the two-level table; a block's bits are
# BLOCK_SIZE / 64 words.
BLOCK_SHIFT = 8
BLOCK_SIZE = 1 << BLOCK_SHIFT
WORDS_PER_BLOCK = BLOCK_SIZE // 64
# Below U+0300 Grapheme_Extend plays no part in quoting.
FIRST_COMBINING_MARK = 0x0300
INDICES_PER_LINE = 16


class DataError(Exception):
    pass


def read_data(path):
    """Returns (unicode_version, {property: [(first, last), ...]})."""
    version = None
    ranges = {name: [] for name in KNOWN_PROPERTIES}
    with open(path, encoding="ascii") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if version is None:
                found = VERSION_RE.match(line)
                if found:
                    version = found.group(1)
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            found = LINE_RE.match(line)
            if not found:
                raise DataError(f"{path}:{number}: cannot parse {raw.strip()!r}")
            first = int(found.group(1), 16)
            last = int(found.group(2), 16) if found.group(2) else first
            name = found.group(3)
            if name not in ranges:
                raise DataError(f"{path}:{number}: unknown property {name!r}")
            if first > last or last > MAX_CODE_POINT:
                raise DataError(f"{path}:{number}: bad range {raw.strip()!r}")
            ranges[name].append((first, last))
    if version is None:
        raise DataError(f"{path}: no '# Unicode X.Y.Z' header line")
    return version, ranges


def merge(ranges):
    """Sorts ranges and joins those that overlap or touch."""
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            if last > merged[-1][1]:
                merged[-1] = (merged[-1][0], last)
        else:
            merged.append((first, last))
    return merged


def covers(merged, first, last):
    return any(outer_first <= first and last <= outer_last for outer_first, outer_last in merged)


def check_consistency(ranges):
    """Rejects data that cannot be a faithful extract of the character database."""
    # No code point is listed under two general categories.
    labelled = sorted(
        (first, last, name) for name in GENERAL_CATEGORIES for first, last in ranges[name]
    )
    for (_, prev_last, prev_name), (first, _, name) in zip(labelled, labelled[1:]):
        if first <= prev_last:
            raise DataError(f"U+{first:04X} is listed as both {prev_name} and {name}")

    # Noncharacters are unassigned, so a Cn list without them would not be
    # the full set of unassigned code points.
    unassigned = merge(ranges["Cn"])
    noncharacters = [(0xFDD0, 0xFDEF)] + [
        (plane + 0xFFFE, plane + 0xFFFF) for plane in range(0, 0x110000, 0x10000)
    ]
    for first, last in noncharacters:
        if not covers(unassigned, first, last):
            raise DataError(f"noncharacters U+{first:04X}..U+{last:04X} are not listed as Cn")

    # Grapheme_Extend contains every Mn and Me character and no unassigned one.
    extend = merge(ranges[GRAPHEME_EXTEND])
    for name in MARK_CATEGORIES:
        for first, last in ranges[name]:
            if not covers(extend, first, last):
                raise DataError(f"{name} U+{first:04X}..U+{last:04X} is not Grapheme_Extend")
    for first, last in extend:
        if any(cn_first <= last and first <= cn_last for cn_first, cn_last in unassigned):
            raise DataError(f"Grapheme_Extend U+{first:04X}..U+{last:04X} overlaps Cn")


def shown_as_is_flags(non_printable, extend):
    """A byte per code point: 1 when quoting writes it as it is."""
    flags = bytearray(b"\x01") * (MAX_CODE_POINT + 1)
    for first, last in non_printable:
        flags[first : last + 1] = bytes(last - first + 1)
    for first, last in extend:
        first = max(first, FIRST_COMBINING_MARK)
        if first <= last:
            flags[first : last + 1] = bytes(last - first + 1)
    # U+0020 to U+007E are printable whatever their category (U+0020 is a
    # space separator).
    flags[0x20:0x7F] = b"\x01" * (0x7F - 0x20)
    return flags


def two_level_table(flags):
    """(block index per block of the code space, the distinct blocks as
    WORDS_PER_BLOCK words each) for the flags of every code point."""
    indices = []
    blocks = []
    numbers = {}
    for start in range(0, len(flags), BLOCK_SIZE):
        chunk = bytes(flags[start : start + BLOCK_SIZE])
        if chunk not in numbers:
            numbers[chunk] = len(blocks)
            blocks.append(
                [
                    sum(chunk[word * 64 + bit] << bit for bit in range(64))
                    for word in range(WORDS_PER_BLOCK)
                ]
            )
        indices.append(numbers[chunk])
    if len(blocks) > 256:
        raise DataError(f"{len(blocks)} distinct blocks do not fit one byte")
    return indices, blocks


def generate(data_path):
    version, ranges = read_data(data_path)
    check_consistency(ranges)
    non_printable = merge(r for name in NON_PRINTABLE_CATEGORIES for r in ranges[name])
    extend = merge(ranges[GRAPHEME_EXTEND])
    if not extend:
        raise DataError("no Grapheme_Extend ranges")
    flags = shown_as_is_flags(non_printable, extend)
    indices, blocks = two_level_table(flags)
    try:
        data_name = data_path.resolve().relative_to(REPO_ROOT).as_posix()
    except ValueError:
        data_name = data_path.name
    index_lines = "\n".join(
        "    " + " ".join(f"{index}," for index in indices[start : start + INDICES_PER_LINE])
        for start in range(0, len(indices), INDICES_PER_LINE)
    )
    block_lines = "\n".join(
        "    {" + ", ".join(f"0x{word:016X}u" for word in block) + "},  // " + str(number)
        for number, block in enumerate(blocks)
    )
    shown = sum(flags)

    return f"""\
// Generated by tools/gen_unicode_tables.py from {data_name}
// (Unicode {version}). Do not edit this file: change the script or the data,
// then regenerate it from the repository root with
//
//     python3 tools/gen_unicode_tables.py
//
// and `python3 tools/gen_unicode_tables.py --check` tells whether it is stale.

#include "unicode_tables.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvimer::v0 {{
namespace {{

constexpr std::uint32_t MAX_CODE_POINT = 0x{MAX_CODE_POINT:X};
constexpr unsigned BLOCK_SHIFT = {BLOCK_SHIFT};
constexpr std::size_t BLOCK_COUNT = {len(indices)};
constexpr std::size_t DISTINCT_BLOCKS = {len(blocks)};

// Whether quoting writes a code point as it is ({shown} code points do), one
// bit per code point. The code space falls into blocks of {BLOCK_SIZE} code points:
// BLOCK_OF[cp >> {BLOCK_SHIFT}] numbers the bit pattern of cp's block, and bit cp % 64
// of word (cp % {BLOCK_SIZE}) / 64 of that pattern is cp's.
constexpr std::uint8_t BLOCK_OF[BLOCK_COUNT] = {{
{index_lines}
}};

constexpr std::uint64_t BLOCKS[DISTINCT_BLOCKS][{WORDS_PER_BLOCK}] = {{
{block_lines}
}};

static_assert(BLOCK_COUNT << BLOCK_SHIFT == MAX_CODE_POINT + 1, "the blocks cover the code space");

// Every block is numbered by a pattern that exists.
constexpr bool numbers_in_range() noexcept {{
    for (const std::uint8_t number : BLOCK_OF) {{
        if (number >= DISTINCT_BLOCKS) return false;
    }}
    return true;
}}
static_assert(numbers_in_range(), "BLOCK_OF names a block that BLOCKS lacks");

}}  // namespace

bool is_shown_as_is(char32_t c) noexcept {{
    const std::uint32_t cp = static_cast<std::uint32_t>(c);
    if (cp > MAX_CODE_POINT) return false;
    const std::uint64_t word = BLOCKS[BLOCK_OF[cp >> BLOCK_SHIFT]][(cp >> 6) & {WORDS_PER_BLOCK - 1}u];
    return ((word >> (cp & 63u)) & 1u) != 0;
}}

}}  // namespace tolvimer::v0
"""


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Generate the Unicode tables used to quote char and str literals."
    )
    parser.add_argument(
        "--check",
        action="store_true",
        help="do not write; exit 1 if the output file differs from what would be generated",
    )
    parser.add_argument(
        "--data", type=Path, default=DATA_PATH, help="character data file (default: %(default)s)"
    )
    parser.add_argument(
        "--output",
        type=Path,
        default=OUTPUT_PATH,
        help="C++ file to write or check (default: %(default)s)",
    )
    args = parser.parse_args(argv)

    try:
        text = generate(args.data)
    except (DataError, OSError) as error:
        print(f"gen_unicode_tables: {error}", file=sys.stderr)
        return 2
    expected = text.encode("ascii")

    if args.check:
        try:
            current = args.output.read_bytes()
        except OSError as error:
            print(f"gen_unicode_tables: {error}", file=sys.stderr)
            return 1
        if current != expected:
            print(
                f"gen_unicode_tables: {args.output} is out of date; run python3 tools/gen_unicode_tables.py",
                file=sys.stderr,
            )
            return 1
        return 0

    # Leave an up-to-date file untouched so that builds do not redo it.
    if not args.output.exists() or args.output.read_bytes() != expected:
        args.output.write_bytes(expected)
    return 0


if __name__ == "__main__":
    sys.exit(main())
