#!/usr/bin/env python3
"""Generate demangle/v0/unicode_tables.cpp from the Unicode character data.

The quoting of char and str literals needs two classifications of code
points: the general categories that make a character non-printable (Cc, Cf,
Cs, Co, Cn, Zl, Zp, Zs) and the Grapheme_Extend property. Both come from
tools/unicode/unicode-17.0-escape-data.txt, whose lines read

    first..last ; Property
    codepoint ; Property

with hexadecimal code points and inclusive ranges. The data file lists the
unassigned code points (Cn) explicitly, so the non-printable set is the plain
union of the listed ranges; nothing has to be derived from gaps.

The script deliberately does not use the `unicodedata` module: its Unicode
version is that of the running interpreter, not that of the data file.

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

PAIRS_PER_LINE = 3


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


def contains(merged, cp):
    # Linear scan; only used for the 256 code points of the Latin-1 bitmap.
    return any(first <= cp <= last for first, last in merged)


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


def format_table(name, comment_lines, merged):
    count = sum(last - first + 1 for first, last in merged)
    lines = [f"// {line}" for line in comment_lines]
    lines += [
        f"// {len(merged)} ranges, {count} code points.",
        f"constexpr CodePointRange {name}[] = {{",
    ]
    for start in range(0, len(merged), PAIRS_PER_LINE):
        chunk = merged[start : start + PAIRS_PER_LINE]
        lines.append(
            "    " + " ".join(f"{{0x{first:06X}, 0x{last:06X}}}," for first, last in chunk)
        )
    lines.append("};")
    return "\n".join(lines)


def latin1_printable_words(non_printable):
    words = [0, 0, 0, 0]
    for cp in range(0x100):
        printable = 0x20 <= cp <= 0x7E or (cp > 0x7E and not contains(non_printable, cp))
        if printable:
            words[cp >> 6] |= 1 << (cp & 63)
    return words


def generate(data_path):
    version, ranges = read_data(data_path)
    check_consistency(ranges)
    non_printable = merge(r for name in NON_PRINTABLE_CATEGORIES for r in ranges[name])
    extend = merge(ranges[GRAPHEME_EXTEND])
    if not extend:
        raise DataError("no Grapheme_Extend ranges")
    words = latin1_printable_words(non_printable)
    try:
        data_name = data_path.resolve().relative_to(REPO_ROOT).as_posix()
    except ValueError:
        data_name = data_path.name
    non_printable_table = format_table(
        "NON_PRINTABLE",
        [
            f"Code points whose general category is one of {', '.join(NON_PRINTABLE_CATEGORIES)}",
            "(U+0020, a space separator, is printable all the same: see is_printable).",
        ],
        non_printable,
    )
    extend_table = format_table(
        "GRAPHEME_EXTEND", ["Code points with the Grapheme_Extend property."], extend
    )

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

struct CodePointRange {{
    std::uint32_t first;
    std::uint32_t last;
}};

{non_printable_table}

{extend_table}

// is_printable for U+0000..U+00FF, one bit per code point.
constexpr std::uint64_t LATIN1_PRINTABLE[4] = {{
    0x{words[0]:016X}u, 0x{words[1]:016X}u,
    0x{words[2]:016X}u, 0x{words[3]:016X}u,
}};

constexpr std::uint32_t MAX_CODE_POINT = 0x{MAX_CODE_POINT:X};

// The lookups below rely on ranges that are ascending, non-empty and
// separated by at least one code point.
template <std::size_t N>
constexpr bool ascending_and_apart(const CodePointRange (&ranges)[N]) noexcept {{
    for (std::size_t i = 0; i < N; ++i) {{
        if (ranges[i].first > ranges[i].last || ranges[i].last > MAX_CODE_POINT) return false;
        if (i > 0 && ranges[i].first <= ranges[i - 1].last + 1) return false;
    }}
    return true;
}}
static_assert(ascending_and_apart(NON_PRINTABLE), "NON_PRINTABLE is not sorted and merged");
static_assert(ascending_and_apart(GRAPHEME_EXTEND), "GRAPHEME_EXTEND is not sorted and merged");

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], std::uint32_t cp) noexcept {{
    // Binary search for the first range that ends at or after cp.
    std::size_t low = 0;
    std::size_t high = N;
    while (low < high) {{
        const std::size_t middle = low + (high - low) / 2;
        if (ranges[middle].last < cp) {{
            low = middle + 1;
        }} else {{
            high = middle;
        }}
    }}
    return low < N && ranges[low].first <= cp;
}}

}}  // namespace

bool is_printable(char32_t c) noexcept {{
    const std::uint32_t cp = static_cast<std::uint32_t>(c);
    if (cp < 0x100) return ((LATIN1_PRINTABLE[cp >> 6] >> (cp & 63u)) & 1u) != 0;
    if (cp > MAX_CODE_POINT) return false;
    return !in_ranges(NON_PRINTABLE, cp);
}}

bool is_grapheme_extend(char32_t c) noexcept {{
    const std::uint32_t cp = static_cast<std::uint32_t>(c);
    if (cp < GRAPHEME_EXTEND[0].first) return false;
    return in_ranges(GRAPHEME_EXTEND, cp);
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
