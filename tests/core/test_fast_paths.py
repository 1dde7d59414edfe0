"""The core with its fast paths against the core built without them.

Each fast path of the core (demangle/lib/fast_paths.hpp lists them) takes a
shortcut beside a general function and must write the same bytes and count
the same steps of the v0 work budget. The helpers of tests/core are built
once more with every fast path off, and once without SIMD; the same inputs
go through each build and the default one, in both forms: the real symbols,
the hard shapes of the benchmarks and of the budget tests, and shapes made
for the edges of each fast path. For v0 names the steps are compared too,
in total and by where a budget that runs out cuts the output.
"""

from __future__ import annotations

import concurrent.futures
import itertools
import os
import platform
import subprocess

import pytest

from tests.core.test_v0_repeated_rendering import HEAD
from tests.core.test_v0_work_budget import (
    boundary_symbol,
    chain_bottom,
    impl_path_fan_out,
    lifetime_fan_out,
    repeated_subtrees,
)
from tests.support import worst_cases as cases
from tests.support.core_renderer import CORE_VARIANTS, ROOT, RawRenderer, StepCounter, _executable
from tests.support.v0_text import BASE62, base62, generic_arg, tuple_fan_out

VARIANTS = sorted(CORE_VARIANTS)


def _lines(path):
    return path.read_text(encoding="utf-8", errors="surrogateescape").splitlines()


def real_symbols():
    return [
        *_lines(ROOT / "tests" / "data" / "real_v0_symbols.txt"),
        *_lines(ROOT / "tests" / "data" / "real_legacy_symbols.txt"),
        *_lines(ROOT / "bench" / "data" / "corpus.txt"),
    ]


def hard_shapes():
    """The worst cases of the benchmarks and the budget tests."""
    yield from (case.symbol for case in cases.worst_cases())
    yield cases.fanout("Nv" * 100 + "C3foo" + "3bar" * 100, 3, 6)
    yield cases.fanout("C3foo", 12, 4, opening="INvCs1234567890a_3baz3quxB4_E")
    yield "_R" + cases.silent_chain(300)
    yield "_R" + cases.silent_chain(200, digits=8)
    yield cases.hop_chain_fanout()
    yield cases.hop_chain_fanout(hops=50, bottom=3)
    yield from repeated_subtrees()
    yield lifetime_fan_out()
    yield lifetime_fan_out(width=2, levels=18, depth=60)
    yield impl_path_fan_out()
    yield chain_bottom("B" + base62(4), 100)
    yield chain_bottom("NvB" + base62(len(HEAD)) + "0", 100)
    for n in (1, 200, 400):
        yield "_R" + boundary_symbol(n)
    yield "_R" + tuple_fan_out("INvCs_3foo3bar", 3, 4, 10) + "E"
    # Quoted str constants rendered again and again, each kind of character,
    # near the output limit and within it.
    for utf8_hex in cases.QUOTED_CHARACTERS.values():
        yield cases.quoted_fanout(300, utf8_hex)
        yield cases.quoted_fanout(5, utf8_hex, width=4, levels=2, max_bytes=200)


def _disambiguators():
    """Crate disambiguators around the edges of the short reading: lengths
    of 1 to 13 digits, the largest eleven that are read as short (below `lY`)
    and the first that are not, leading zeros, and one that overflows."""
    yield ""
    yield "s_"
    for length in (1, 2, 9, 10, 11, 12, 13):
        yield "s" + "".join(BASE62[(7 * i + 3) % 62] for i in range(length)) + "_"
    for eleven in ("lX" + "Z" * 9, "lY" + "0" * 9, "kZ" + "Z" * 9, "m0" + "0" * 9, "Z" * 11):
        yield "s" + eleven + "_"
    yield "s0" + "1" * 10 + "_"
    yield "s" + "Z" * 12 + "_"
    yield "s" + "1" * 10  # no `_` before the text ends


def _names():
    """Identifiers around the edges of the common shape: lengths of one and
    two digits and three, a `_` after the length, punycode, empty."""
    yield "3foo"
    yield "1a"
    yield "9" + "n" * 9
    yield "10" + "m" * 10
    yield "16" + "p" * 16
    yield "17" + "q" * 17
    yield "99" + "r" * 99
    yield "100" + "s" * 100
    yield "3_foo"
    yield "0"
    yield "u6maana_gva"
    yield "u3caf_dma"
    # 24 code points of three UTF-8 bytes each, inserted in reverse order:
    # written all at once where the window has room for 72 bytes
    encoded = "".join(map(chr, range(0x817, 0x7FF, -1))).encode("punycode").decode("ascii")
    yield f"u{len(encoded)}_{encoded}"


def crafted_v0():
    """Shapes at the edges of the v0 fast paths: crate roots read again
    through back-references and implementation paths, nested runs of every
    kind of name, names and disambiguators near the end of the text."""
    for dis, name in itertools.product(_disambiguators(), _names()):
        root = "C" + dis + name
        # the crate root alone, at the end of the text
        yield "_R" + root
        # read again through back-references, and in a detached
        # implementation path
        yield "_R" + "INv" + root + "3barB1_B1_E"
        yield "_R" + "NvM" + root + "NvB1_3bazl" + "3qux"
        # a nested run over it, with a name of each shape in it
        yield "_R" + "Nv" * 3 + root + name + "3bar" + name
        yield generic_arg("NtNv" + root + name + name)
    for name in _names():
        # nested names in every namespace, ordinary and special
        for ns in "vtCSX":
            yield "_R" + "N" + ns + "C3foo" + name
            yield "_R" + "N" + ns + "Cs_3foo" + "s0_" + name
        # a long run of nested paths, then the names, the last near the end
        yield "_R" + "Nv" * 40 + "C3foo" + name * 40
        # a run cut by an error: every name after it shows as "::?"
        yield "_R" + "Nv" * 5 + "C3foo" + name * 2 + "Q"
    # a run longer than a window, and the window edge in the middle of names
    for width in range(1, 40, 3):
        yield "_R" + "Nv" * 60 + "C3foo" + (str(width) + "x" * width) * 60
    # a second path after the first: back-references to every place before
    # their own `B` and past it, malformed numbers, the text ending in one,
    # trailing text after one, and the other shapes of a path
    first = "NvC3foo3bar"
    for second in (
        "B_",
        "B0_",
        "B9_",
        "Ba_",
        "Bb_",
        "B" + base62(len(first) - 1),
        "B" + base62(len(first)),
        "B" + base62(len(first) + 1),
        "B",
        "B1",
        "B!_",
        "B" + "Z" * 12 + "_",
        "B" + "0" * 10 + "9_",
        "B" + "0" * 11 + "9_",
        "Bl" + "Y" * 10 + "_",
        "B_B_",
        "NvC3foo3baz",
        "Q",
        *("C" + dis + name for dis, name in itertools.product(_disambiguators(), _names())),
        "Cs" + "0" * 12 + "1_3baz",
        "Cs1_",
        "C",
    ):
        for trailing in ("", ".cold", "x", ".llvm.1234"):
            yield "_R" + first + second + trailing
    # a crate root written again and again, so that the window's edge falls
    # at many places in its name and its bracketed disambiguator, the name
    # with 16 bytes of text from its start or fewer (the text ending soon
    # after it)
    for dis, name in itertools.product(
        _disambiguators(), ("1a", "9" + "n" * 9, "16" + "p" * 16, "17" + "q" * 17)
    ):
        head = "INv" + "C" + dis + name + "3bar"
        for count in (*range(8), 40):
            yield "_R" + head + ("B" + base62(3)) * count + "E"
    # more crate roots than the cache has slots, each read again
    roots = ["Cs" + BASE62[i] + "_" + "2c" + BASE62[i] for i in range(12)]
    args = ["INt" + root + "1TE" for root in roots]
    head = "INvC3foo3bar"
    refs = "".join("B" + base62(len(head) + sum(map(len, args[:i]))) for i in range(len(args)))
    yield "_R" + head + "".join(args) + refs * 3 + "E"


def crafted_legacy():
    """Legacy names at the edges of the block copies, the block search and
    the in-place writer: elements around the block sizes, escapes and dots
    at every offset and near the end of the text, hashes of several lengths."""
    escapes = ["$LT$", "$GT$", "$u20$", "$u7e$", "$C$", "$SP$", "$RF$", "$u1f600$"]
    pieces = [*escapes, "..", ".", "$u{1f600}$", "$", "$bad$", "&", ",", "&u20$", ",LT$"]
    for size in (1, 7, 8, 9, 15, 16, 17, 31, 32, 33):
        plain = "".join(BASE62[(i * 5) % 62] for i in range(size))
        for piece in pieces:
            for at in (0, size // 2, size):
                element = plain[:at] + piece + plain[at:]
                yield f"_ZN{len(element)}{element}E"
                yield f"_ZN3foo{len(element)}{element}17h0123456789abcdefE"
                yield f"_ZN{len(element)}{element}3barE.llvm.1234"
    for digits in (0, 1, 15, 16, 17, 32):
        hash_element = "h" + "0123456789abcdef0123456789ABCDEF"[:digits]
        yield f"_ZN3foo3bar{len(hash_element)}{hash_element}E"
        yield f"_ZN{len(hash_element)}{hash_element}E"
        yield f"_ZN{len(hash_element)}{hash_element}3fooE"
    yield "_ZN" + "".join(f"{len(e)}{e}" for e in ["_$LT$impl$u20$Foo$GT$"] * 50) + "E"
    yield "_ZN" + "".join("9" + "x" * 9 for _ in range(300)) + "E"
    # elements longer than any window, each one piece where the size limit
    # cannot cut it, and the one it cuts written piece by piece
    long_element = "$LT$" + "y" * 2990 + "$u20$" + "z"
    yield "_ZN" + "%d%s" % (len(long_element), long_element) * 340 + "E"
    # longer than the worst case of a window, written in place while each
    # element fits: names that fit, names whose empty elements ("0", each
    # written as a separator) or one-byte ones outgrow the window partway,
    # and faults before and after that point
    for count in (100, 130, 200, 260, 400):
        yield "_ZN" + "0" * count + "3fooE"
        yield "_ZN" + "1a" * count + "E"
        yield "_ZN" + "3foo" * (count // 2) + "0" * count + "E.llvm.12"
        yield "_ZN" + "0" * count + "3fo"
        yield "_ZN" + "9" + "0" * count + "E"
        yield (
            "_ZN"
            + "".join(f"{len(e)}{e}" for e in ["core..iter$LT$T$GT$"] * (count // 10))
            + "17h0123456789abcdefE"
        )
        yield "_ZN" + "".join(f"{len(e)}{e}" for e in ["$u7b$impl$u7d$"] * (count // 8)) + "E"
    # an empty element, which is copied as a block of its own, at every
    # distance from the end of the text around a block
    for count in range(12):
        yield "_ZN3foo0" + "1x" * count + "E"
        yield "_ZN0" + "1x" * count + "E.cold"
        yield "_ZN3foo0" + "0" * count + "E"
    yield "_ZN4fo\xe9E"
    yield "_ZN7f\xe9\xe9\xe9E"
    yield "_ZN" + "3foo" * 80 + "4fo\xe9E"


def all_symbols():
    return [*real_symbols(), *hard_shapes(), *crafted_v0(), *crafted_legacy()]


@pytest.fixture(scope="module")
def symbols():
    return all_symbols()


@pytest.fixture(scope="module")
def texts(symbols):
    """The v0 texts among the symbols, what follows `_R`."""
    return [s[2:] for s in symbols if s.startswith("_R") and s[2:].isascii()]


class _Once(dict):
    """Results of the default build, made once for every variant."""

    def beside(self, key, make_default, make_variant):
        """The default build's result for `key` (made the first time) and
        the variant's, the two made side by side."""
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            variant = pool.submit(make_variant)
            if key not in self:
                self[key] = make_default()
            return self[key], variant.result()


@pytest.fixture(scope="module")
def default_results():
    return _Once()


def _renderer(directory):
    return RawRenderer(_executable(directory, "render_raw"))


def _counter(directory):
    return StepCounter(_executable(directory, "render_steps"))


def _switches(directory):
    out = subprocess.run(
        [str(_executable(directory, "render_steps")), "--switches"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    return {name: value == "1" for name, value in (item.split("=") for item in out)}


def test_the_builds_differ_in_their_switches(raw_build, core_variants):
    off = _switches(core_variants["fast_paths_off"])
    assert not any(on for name, on in off.items() if name != "sse2"), off
    assert not _switches(core_variants["portable"])["sse2"]
    if not os.environ.get("TOLVIMER_CORE_DEFINES"):
        default = _switches(raw_build)
        expected = dict.fromkeys(off, True)
        expected["sse2"] = platform.machine().lower() in ("x86_64", "amd64", "i686", "x86")
        assert default == expected


def _first_difference(symbols, expected, got):
    for symbol, a, b in zip(symbols, expected, got):
        if a != b:
            return symbol, a, b
    return None


@pytest.mark.parametrize("small_window", [False, True], ids=["window-256", "window-8"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_the_same_bytes(raw_build, core_variants, default_results, symbols, variant, small_window):
    expected, got = default_results.beside(
        ("bytes", small_window),
        lambda: _renderer(raw_build).render_many(symbols, small_window=small_window),
        lambda: _renderer(core_variants[variant]).render_many(symbols, small_window=small_window),
    )
    assert len(got) == len(expected) == len(symbols)
    assert _first_difference(symbols, expected, got) is None


@pytest.mark.parametrize("plain", [False, True], ids=["alternate", "plain"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_the_same_steps(raw_build, core_variants, default_results, texts, variant, plain):
    expected, got = default_results.beside(
        ("steps", plain),
        lambda: _counter(raw_build).count_many(texts, plain=plain),
        lambda: _counter(core_variants[variant]).count_many(texts, plain=plain),
    )
    assert len(got) == len(expected) == len(texts)
    assert _first_difference(texts, expected, got) is None


def _sweep_texts():
    """Names whose every budget is tried: a few real ones and one of each
    kind of crafted shape."""
    real = [s[2:] for s in _lines(ROOT / "tests" / "data" / "real_v0_symbols.txt")[:40]]
    crafted = [s[2:] for s in crafted_v0()][::37]
    return real + crafted


@pytest.mark.parametrize("plain", [False, True], ids=["alternate", "plain"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_the_same_cut_at_every_budget(raw_build, core_variants, default_results, variant, plain):
    # A fast path that counts its steps together must leave a budget too
    # small for them to its general path, which may write part of what it
    # would: the cut falls where it falls without the fast path.
    sweep = _sweep_texts()
    totals = _counter(raw_build).count_many(sweep, plain=plain)
    # Only the steps through back-references count against the budget.
    pairs = [(t, b) for t, steps in zip(sweep, totals) for b in range(steps.through_backrefs + 1)]
    assert len(pairs) > 5000
    expected, got = default_results.beside(
        ("cut", plain),
        lambda: _counter(raw_build).cut_many(pairs, plain=plain),
        lambda: _counter(core_variants[variant]).cut_many(pairs, plain=plain),
    )
    assert len(got) == len(expected) == len(pairs)
    assert _first_difference(pairs, expected, got) is None


def _front_door(directory, symbols, capacity="-"):
    """What the front door helper prints for each symbol: its outcome and
    text in both forms, written into a buffer of 16 inline bytes that grows
    ("-"), or into an array of `capacity` bytes."""
    data = "".join(
        "%s %s\n" % (capacity, s.encode("utf-8", "surrogateescape").hex()) for s in symbols
    )
    return subprocess.run(
        [str(_executable(directory, "front_door"))],
        input=data,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()


def _marker_shapes():
    """Names whose outputs hold markers, near misses and runs of '{' at every
    place around a block of sixteen bytes."""
    pieces = [
        "{invalid syntax}",
        "{recursion limit reached}",
        "{size limit reached}",
        "{invalid syntaX}",
        "{i{r{s",
        "{{{{",
    ]
    for offset in range(40):
        for piece in pieces:
            element = "x" * offset + piece
            yield "_ZN%d%sE" % (len(element), element)
            yield "_ZN3fooE.%s" % ("{" * offset + piece.replace(" ", "_"))
            # the '{' decoded from an escape, from a str constant, or written
            # by the renderer before a punycode identifier's plain part or a
            # struct's path, the rest read as it stands
            escaped = "x" * offset + piece.replace("{", "$u7b$").replace(" ", "$u20$")
            yield "_ZN%d%sE" % (len(escaped), escaped)
            yield "_RINvC3foo3barKRe%s_E" % element.encode().hex()
            rest = "x" * offset + piece[1:]
            yield "_RNvC3foou%d_%s_A" % (len(rest) + 2, rest)
            yield "_RINvC3foo3barKVC%d%sUE" % (len(rest), rest)
    # a '{' decoded before the rest of a legacy marker spelled by escapes, in
    # a longer escape, before another brace, and at the end of an element
    # (the next one follows "::")
    spellings = [
        ["$u7b$$u69$nvalid$u20$syntax$u7d$"],
        ["$u007b$invalid$u20$syntax$u7d$"],
        ["$u7b$$u7b$invalid$u20$syntax$u7d$"],
        ["$u7b$$u7b$size$u20$limit$u20$reached$u7d$"],
        ["$u7b$$u7b$closure$u7d$$u7d$"],
        ["$u7b$$u7b", "recursion$u20$limit$u20$reached$u7d$"],
        ["x$u7b$", "invalid$u20$syntax$u7d$"],
        ["$u7b$$u7b$", "size$u20$limit$u20$reached$u7d$"],
    ]
    for offset in range(20):
        for elements in spellings:
            elements = ["x" * offset + elements[0], *elements[1:]]
            body = "".join("%d%s" % (len(e), e) for e in elements)
            yield "_ZN%sE" % body
            yield "_ZN%s17h0123456789abcdefE" % body
    yield from _long_marker_shapes()


# The room of the array that the front door writes _long_marker_shapes into:
# more than their names' texts, less than twice as much.
LONG_NAME_ROOM = 700


def _long_marker_shapes():
    """Names longer than half of LONG_NAME_ROOM and shorter than it, with a
    marker, a near miss or a '{' before the end of an element in their last
    elements, spelled or decoded, at places around a block."""
    pieces = ["{invalid syntax}", "$u7b$size$u20$limit$u20$reached$u7d$", "{i{r{s", "x$u7b$"]
    for padding in (340, 400, 600):
        for offset in (0, 1, 15, 16, 17):
            for piece in pieces:
                elements = ["x" * (padding - 40), "y" * offset + piece, "z"]
                body = "".join("%d%s" % (len(e), e) for e in elements)
                yield "_ZN%sE" % body
                yield "_ZN%s17h0123456789abcdefE" % body


@pytest.mark.parametrize("variant", VARIANTS)
def test_the_same_outcome_through_the_front_door(
    raw_build, core_variants, default_results, symbols, variant
):
    # The front door judges a rendering by the markers in it; its search
    # has a fast path of its own, which the portable build leaves out.
    inputs = symbols + list(_marker_shapes())
    expected, got = default_results.beside(
        "front door",
        lambda: _front_door(raw_build, inputs),
        lambda: _front_door(core_variants[variant], inputs),
    )
    assert len(got) == len(expected) == len(inputs)
    assert _first_difference(inputs, expected, got) is None
    # Long names written in place into an array too small for the worst
    # case of their output, which tells the front door whether to search.
    long_names = list(_long_marker_shapes())
    expected, got = default_results.beside(
        "front door, long names",
        lambda: _front_door(raw_build, long_names, LONG_NAME_ROOM),
        lambda: _front_door(core_variants[variant], long_names, LONG_NAME_ROOM),
    )
    assert _first_difference(long_names, expected, got) is None
