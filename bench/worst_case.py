#!/usr/bin/env python3
"""Hand-built inputs of at most 4 KiB that make `tolvimer.demangle` slow, and
the time each one takes per call; and inputs of more than 16 MiB, each timed
against a trivial symbol of the same length.

    python -m bench.worst_case            # time every case
    python -m bench.worst_case --search   # also sweep the parameters of the
                                          # fan-out cases
    python -m bench.worst_case --large    # also the inputs over 16 MiB
    python -m bench.worst_case --print NAME   # print one case's symbol
    python -m bench.worst_case --filter   # also the text filter on crafted
                                          # candidates (see run_filter)

(from the repository's root, as every script of bench/).

The output limit (1 MB) bounds what a rendering writes, and the nesting limit
(500 levels) bounds how deep it goes, but back-references let a symbol
revisit its own text many times. The costly shape is a fan-out of
back-references (a tuple of back-references to the previous tuple, a few
levels deep: about two bytes of output per leaf) whose leaves are chains of
nested paths that write nothing at all (a root with an empty name, nested
components in a plain namespace with empty names, disambiguators that the
plain namespace does not show). Each leaf then costs hundreds of steps for
no output, and the output limit is reached only after about half a million
leaves. Leaves that end in an error marker inside a back-reference are
nearly as cheap in output: the error is forgotten when the jump returns, so
a leaf that walks a whole chain of links to meet the nesting limit (or a
malformed target) writes only the marker. Quoted str constants under a
fan-out of arrays are the costliest per step: every character is decoded
from its hexadecimal UTF-8 bytes, classified and written, as it is or
escaped. A punycode identifier is decoded again at every visit, and its
decoding inserts each code point into a fixed buffer of 128: code points in
descending order shift all those before them, some 8,000 moves for one
identifier of 128, which the budget counts as they are made.

The work budget of the v0 renderer (a million steps plus one per byte of
the text, counted at the targets of back-references) bounds all of these:
each case should end well within 10 ms per call, most of them with "size
limit reached".
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import tolvimer
from tests.support.worst_cases import (
    QUOTED_CHARACTERS,
    base62,
    fanout,
    hop_chain_fanout,
    quoted_fanout,
    silent_chain,
)

MAX_BYTES = 4096


def zero_output_fanout(depth=470, width=16, levels=5, digits=0):
    return fanout(silent_chain(depth, digits), width, levels)


def lifetime_fanout(width=8, levels=6, depth=470, digits=0):
    """for<'a> fn(leaf, (leaf x width), ...): a fan-out under a binder whose
    leaf is a chain of nested components with empty names over a path that
    names the bound lifetime, so that what the leaf writes depends on the
    binders around it. With digits, every component carries a disambiguator."""
    return fanout(
        silent_chain(depth, digits, bottom="IC0L0_E"), width, levels, opening="FG_", closing="Eu"
    )


def impl_path_fanout(depth=440, width=16, levels=4):
    """A fan-out over nested paths whose parent is an implementation path:
    the implementation's own path (a chain of empty names) is read without
    being shown on every visit, and only the self type `i32` is written."""
    leaf = "NvM" + "Nv" * depth + "C0" + "0" * depth + "l0"
    return fanout(leaf, width, levels)


def output_fanout(width=10, levels=6):
    """A fan-out whose leaves write a name: bounded by the output limit."""
    return fanout("C3foo", width, levels)


def binder(count=1_000_000):
    """A function pointer binding a million lifetimes: for<'a, 'b, ...>."""
    return "_RINvC3foo3barFG" + base62(count) + "EuE"


def deep_path_backrefs():
    """A path 496 levels deep, re-rendered by as many back-references as fit."""
    depth = 496
    path = "Nv" * (depth - 1) + "C3foo" + "3bar" * (depth - 1)
    head = "_RI" + path
    count = (MAX_BYTES - len(head) - 1) // 3
    return head + "B0_" * count + "E"


def self_reference():
    return "_RINvC3foo3barNvB_3bazE"


def punycode(length=4000):
    """A punycode identifier as long as fits, decoded into a fixed buffer."""
    body = "a" * (length - 2) + "_b"
    return f"_RNvC3foou{len(body)}{body}"


def punycode_many():
    """Many short punycode identifiers, each decoded on its own."""
    part = "u9bcher_kva"
    count = (MAX_BYTES - 3) // (len(part) + 2)
    return "_R" + "Nv" * count + "C3foo" + part * count


def punycode_identifier(code_points, ascii_part=""):
    """The v0 text of a punycode identifier (`u`, its length, `_` and the
    encoding) for `ascii_part` followed by the characters `code_points`,
    encoded by the codec of the standard library (RFC 3492, which writes `-`
    where the mangled text has `_`)."""
    encoded = (ascii_part + "".join(map(chr, code_points))).encode("punycode").decode("ascii")
    if ascii_part:
        split = encoded.rindex("-")
        encoded = encoded[:split] + "_" + encoded[split + 1 :]
    return f"u{len(encoded)}_{encoded}"


# Orders of the decoded code points: descending ones are each inserted at
# the start of the buffer, shifting all the others; ascending ones at its
# end; repeated ones take one character of the encoding each.
PUNYCODE_ORDERS = {
    "descending": lambda first, count: list(range(first + count - 1, first - 1, -1)),
    "ascending": lambda first, count: list(range(first, first + count)),
    "repeated": lambda first, count: [first] * count,
}


def punycode_fanout(order="descending", first=0x80, count=128, ascii_chars=0, width=4, levels=6):
    """A crate root whose name is a punycode identifier of `count` code points
    from `first` on, in `order`, after `ascii_chars` plain characters, under a
    fan-out of `levels` tuples of `width` back-references: each visit decodes
    the identifier again."""
    code_points = PUNYCODE_ORDERS[order](first, count)
    return fanout("C" + punycode_identifier(code_points, "a" * ascii_chars), width, levels)


def legacy_escapes():
    element = "$LT$$GT$$u20$..$RF$" * 100
    return f"_ZN{len(element)}{element}E"


def quoted_strings(kind, chars=300):
    """A str constant of `chars` characters of one kind (see
    tests/support/worst_cases.py), quoted again and again through three levels
    of arrays of 16 back-references and the back-references to the top
    array that fit: each character costs a step to read and a step to quote,
    and writes one to ten bytes."""
    return quoted_fanout(chars, QUOTED_CHARACTERS[kind], max_bytes=MAX_BYTES)


def const_strings():
    """A str constant of as many escaped characters as fit."""
    run = "0a" * ((MAX_BYTES - 40) // 2)
    return f"_RINvC3foo3barKRe{run}_E"


CASES = {
    "zero_output_fanout": zero_output_fanout,
    "zero_output_fanout_disambiguated": lambda: zero_output_fanout(depth=350, digits=5),
    "lifetime_fanout": lifetime_fanout,
    "lifetime_fanout_disambiguated": lambda: lifetime_fanout(depth=330, digits=2),
    "impl_path_fanout": impl_path_fanout,
    "recursion_limit_fanout": hop_chain_fanout,
    "invalid_target_fanout": lambda: hop_chain_fanout(
        hops=160, digits=10, width=16, levels=4, bottom=5
    ),
    "output_fanout": output_fanout,
    "binder_million_lifetimes": binder,
    "deep_path_backrefs": deep_path_backrefs,
    "self_reference": self_reference,
    "punycode_long": punycode,
    "punycode_many": punycode_many,
    "punycode_descending_fanout": punycode_fanout,
    "punycode_ascending_fanout": lambda: punycode_fanout("ascending"),
    "legacy_escapes": legacy_escapes,
    "const_string_escapes": const_strings,
    **{
        f"quoted_{kind}_fanout": (lambda kind=kind: quoted_strings(kind))
        for kind in QUOTED_CHARACTERS
    },
}


def time_call(symbol, min_seconds=0.3, max_calls=1000):
    """(seconds per call, outcome) for one symbol, in the alternate form."""
    calls = 0
    start = time.perf_counter()
    while True:
        try:
            outcome = f"ok, {len(tolvimer.demangle(symbol))} chars"
        except tolvimer.DemangleError as error:
            outcome = str(error).split(" while ")[0].split(":")[0]
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds or calls >= max_calls:
            return elapsed / calls, outcome


# Inputs of more than 16 MiB: a hostile core (a fan-out that the work budget
# ends) followed by a long text, and a trivial symbol of the same length.
LARGE_BYTES = 17 * 1024 * 1024


def large_cases():
    core = zero_output_fanout()[:-1]  # without the closing "E"
    yield (
        "dot suffix",
        core + "E." + "x" * (LARGE_BYTES - len(core) - 2),
        "_RNvC3foo3bar." + "x" * (LARGE_BYTES - 14),
    )
    yield (
        "long crate name",
        "_RINvC" + str(LARGE_BYTES) + "_" + "f" * LARGE_BYTES + core[len("_RINvC3foo") :] + "E",
        "_RNvC" + str(LARGE_BYTES) + "_" + "f" * LARGE_BYTES + "3bar",
    )
    legacy_element = "a" * LARGE_BYTES
    yield (
        "legacy",
        f"_ZN{len(legacy_element)}{legacy_element}E",
        f"_ZN{len(legacy_element)}{legacy_element}E",
    )


def run_large():
    print(
        f"\n{'large input':20} {'bytes':>10} {'hostile ms':>11} {'trivial ms':>11} {'ratio':>6}  outcome"
    )
    for name, hostile, trivial in large_cases():
        hostile_seconds, outcome = time_call(hostile, min_seconds=1.0, max_calls=20)
        trivial_seconds, _ = time_call(trivial, min_seconds=1.0, max_calls=20)
        print(
            f"{name:20} {len(hostile):>10} {hostile_seconds * 1e3:>11.1f} {trivial_seconds * 1e3:>11.1f} "
            f"{hostile_seconds / trivial_seconds:>6.2f}  {outcome}",
            flush=True,
        )


def largest_within(build, start):
    """The largest size from `start` down, in steps of 10, whose symbol
    `build(size)` fits within MAX_BYTES; and that symbol."""
    size = start
    while size > 0 and len(build(size)) > MAX_BYTES:
        size -= 10
    return size, build(size)


def search_punycode(try_shape):
    """Sweeps the punycode shapes: the order of the code points, their UTF-8
    width, the identifier's length (the longest decodable one has 128 code
    points, some of them plain characters), and the fan-out that revisits
    it."""
    for order in PUNYCODE_ORDERS:
        for first in (0x80, 0x800, 0x10000):
            for count, ascii_chars in ((128, 0), (127, 1), (64, 64), (16, 112), (1, 127)):
                for width, levels in ((4, 6), (2, 12), (16, 3), (64, 2)):
                    symbol = punycode_fanout(order, first, count, ascii_chars, width, levels)
                    if len(symbol) > MAX_BYTES:
                        continue
                    try_shape(
                        f"punycode {order}: first={first:#x} count={count} ascii={ascii_chars} "
                        f"width={width} levels={levels}",
                        symbol,
                        ("punycode", order, first, count, ascii_chars, width, levels),
                    )


def search():
    """Sweeps the shapes of the fan-out cases within MAX_BYTES."""
    best = (0.0, None)

    def try_shape(description, symbol, key):
        nonlocal best
        seconds, outcome = time_call(symbol, min_seconds=0.0, max_calls=1)
        print(
            f"  {description} len={len(symbol)}: {seconds * 1e3:.1f} ms ({outcome})",
            flush=True,
        )
        if seconds > best[0]:
            best = (seconds, key)

    search_punycode(try_shape)

    for bottom in (None, 5):
        for digits in (0, 5, 8, 10):
            for width, levels in ((16, 4), (40, 3)):
                hops, symbol = largest_within(
                    lambda hops: hop_chain_fanout(hops, digits, width, levels, bottom), 200
                )
                try_shape(
                    f"hop chain: bottom={bottom} digits={digits} width={width} levels={levels} "
                    f"hops={hops}",
                    symbol,
                    ("hop chain", hops, digits, width, levels, bottom),
                )
    for digits in (0, 1, 3, 5, 7):
        for width, levels in ((16, 5), (32, 4), (8, 7), (100, 3)):
            # 1 level for the instantiation, 3 per tuple level, 3 for the
            # jump into the leaf, 1 for its root.
            depth, symbol = largest_within(
                lambda depth: zero_output_fanout(depth, width, levels, digits),
                500 - 1 - 3 * levels - 3 - 1,
            )
            try_shape(
                f"digits={digits} width={width} levels={levels} depth={depth}",
                symbol,
                ("silent chain", depth, width, levels, digits),
            )
    for builder, name in (
        (lifetime_fanout, "lifetime fan-out"),
        (impl_path_fanout, "impl path fan-out"),
    ):
        for width, levels in ((16, 4), (8, 6), (4, 8), (2, 14)):
            depth, symbol = largest_within(
                lambda depth: builder(depth=depth, width=width, levels=levels), 480
            )
            try_shape(
                f"{name}: width={width} levels={levels} depth={depth}",
                symbol,
                (name, depth, width, levels),
            )
    for kind, utf8_hex in QUOTED_CHARACTERS.items():
        for width, levels in ((16, 3), (64, 2), (4, 6)):
            for chars in (20, 100, 300, 600):
                symbol = quoted_fanout(chars, utf8_hex, width, levels, MAX_BYTES)
                if len(symbol) > MAX_BYTES:
                    continue
                try_shape(
                    f"quoted {kind}: width={width} levels={levels} chars={chars}",
                    symbol,
                    ("quoted", kind, width, levels, chars),
                )
    print(f"slowest: {best[1]} at {best[0] * 1e3:.1f} ms per call")


# The text filter on crafted candidates: a symbol of a few hundred bytes whose
# rendering fails (each way a rendering can fail), followed by a suffix with
# many cut points and an `@` part, so that the filter could try it again up
# to each cut point, before and with its `@` part. Timed against ordinary text
# of the same size (real symbols in tool output) and against demangling each
# candidate once with tolvimer.demangle.
FILTER_SUFFIX = ".{}.a.b.c.d.e.f.g@plt"
FILTER_CANDIDATES = 20
CORPUS = Path(__file__).resolve().parent / "data" / "corpus.txt"


def filter_symbols():
    """Failing symbols of about 250 to 600 bytes, by the way they fail."""
    return {
        "zero output fan-out": zero_output_fanout(depth=40, width=8, levels=6),
        "lifetime fan-out": lifetime_fanout(width=8, levels=6, depth=30),
        "impl path fan-out": impl_path_fanout(depth=30, width=16, levels=4),
        "recursion limit fan-out": hop_chain_fanout(hops=20, width=16, levels=4),
        "invalid target fan-out": hop_chain_fanout(hops=20, digits=2, width=16, levels=4, bottom=5),
        "output fan-out": output_fanout(),
        "quoted str fan-out": quoted_fanout(20, QUOTED_CHARACTERS["ascii"], 16, 3, 400),
    }


def crafted_text(symbol):
    """FILTER_CANDIDATES distinct candidates made from `symbol`, one a line."""
    return "".join(
        "  call <" + symbol + FILTER_SUFFIX.format(index) + ">\n"
        for index in range(FILTER_CANDIDATES)
    ).encode()


def ordinary_text(size):
    """Lines of tool output with the real symbols of the corpus, `size` bytes."""
    symbols = [
        line for line in CORPUS.read_text().splitlines() if line and not line.startswith("#")
    ]
    lines = []
    total = 0
    for index in range(size):
        line = "  call <" + symbols[index % len(symbols)] + "+0x1f>\n"
        lines.append(line)
        total += len(line)
        if total >= size:
            break
    return "".join(lines).encode()[:size]


def filter_seconds(data, repeat):
    """The best time of a new native rewriter (an empty cache) on `data`, and
    the renderings it took (None where Scanner has no count)."""
    from tolvimer_tools import _text

    best = None
    renderings = None
    for _ in range(repeat):
        rewriter = _text.new_rewriter(False, False)
        out = []
        start = time.perf_counter()
        rewriter.rewrite(data, 0, out.append)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        count = getattr(getattr(rewriter, "_scanner", None), "renderings", None)
        renderings = count() if count is not None else None
    return best, renderings


def demangle_once_seconds(data, repeat):
    """The best time of tolvimer.demangle on each candidate of `data` once."""
    candidates = [line.split("<", 1)[1][:-1] for line in data.decode().splitlines()]
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        for candidate in candidates:
            try:
                tolvimer.demangle(candidate)
            except tolvimer.DemangleError:
                pass
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def run_filter(repeat=5):
    print(
        f"\n{'filter: crafted text':26} {'bytes':>6} {'ms':>8} {'ordinary ms':>12} {'ratio':>6} "
        f"{'once ms':>8} {'/once':>6} {'renderings':>10}"
    )
    for name, symbol in filter_symbols().items():
        crafted = crafted_text(symbol)
        ordinary = ordinary_text(len(crafted))
        crafted_seconds, renderings = filter_seconds(crafted, repeat)
        ordinary_seconds, _ = filter_seconds(ordinary, repeat)
        once_seconds = demangle_once_seconds(crafted, repeat)
        per_candidate = "-" if renderings is None else f"{renderings / FILTER_CANDIDATES:.1f}"
        print(
            f"{name:26} {len(crafted):>6} {crafted_seconds * 1e3:>8.1f} {ordinary_seconds * 1e3:>12.2f} "
            f"{crafted_seconds / ordinary_seconds:>6.0f} {once_seconds * 1e3:>8.1f} "
            f"{crafted_seconds / once_seconds:>6.2f} {per_candidate:>10}",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--search", action="store_true")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--filter", action="store_true")
    parser.add_argument("--print", metavar="NAME", choices=sorted(CASES))
    args = parser.parse_args()
    if args.print:
        print(CASES[args.print]())
        return 0

    print(f"{'case':34} {'bytes':>6} {'ms/call':>10}  outcome")
    for name, build in CASES.items():
        symbol = build()
        assert len(symbol) <= MAX_BYTES, (name, len(symbol))
        seconds, outcome = time_call(symbol)
        print(f"{name:34} {len(symbol):>6} {seconds * 1e3:>10.3f}  {outcome}", flush=True)
    if args.search:
        search()
    if args.large:
        run_large()
    if args.filter:
        run_filter()
    return 0


if __name__ == "__main__":
    sys.exit(main())
