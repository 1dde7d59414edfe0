"""The two engines of the text filter give the same output.

The rules that find and demangle the symbols in a text have two
implementations: PythonRewriter (regular expressions and a call of
tolvimer.demangle per candidate, in tests/support/text_reference.py) and
NativeRewriter (the extension module tolvimer_tools._scan, in C++, the one
tolvimer_tools uses). The first is the reference;
here random texts go through both, whole and in pieces of random sizes,
and the outputs must be the same byte for byte. The texts mix real symbols
(as they are, without or with an extra underscore, cut short, with one byte
changed, with suffixes), look-alikes of their prefixes, base64, hex, the
separators that decide whether a bare prefix counts, bytes that are not
UTF-8, and lines of real tools' output.
"""

import base64
import io
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from tests.support import worst_cases
from tests.support.text_reference import PythonRewriter, demangle_candidate
from tests.tools.test_cli_recognition import TOOL_OUTPUT, UNCHANGED
from tests.tools.test_cli_shorten import CASES as SHORTEN_CASES
from tests.tools.test_text_api import EXPANDING, ChunkedSource
from tolvimer_tools import _text

TESTS = Path(__file__).resolve().parents[1]
CORPUS = TESTS.parent / "bench" / "data" / "corpus.txt"


def read_symbols(path):
    if not path.is_file():
        return []
    lines = path.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


# Every tenth symbol of the benchmark corpus is plenty next to the others.
SYMBOLS = (
    read_symbols(TESTS / "data" / "real_v0_symbols.txt")
    + read_symbols(TESTS / "data" / "real_legacy_symbols.txt")
    + read_symbols(CORPUS)[::10]
    + [
        "_ZN8foo..bar3bazE",
        "_ZN3foo3barE.llvm.1234ABCD",
        "_RNvC3foo3bar.constprop.0",
        "_ZN13unicode_names13gr$ufc$$udf$e11m$ufc$nchen17h090f47cb97381324E",
        "_RNvNtCshzQw0I2XqtW_13unicode_namesu9gre_6ka8lu10mnchen_3ya",
        "_ZN17h0123456789abcdefE",
        "_ZNE",
        "_RNvB_3foo",  # recognised, but the rendering fails
    ]
)
assert len(SYMBOLS) > 1000

# Bytes and short texts that decide whether a prefix counts: what tools
# print around symbols, what they do not, and bytes that are not UTF-8.
SEPARATORS = [
    *" \t\n\r\v\f<>()[]{}'\"`,;:@+-=/\\|#!*.$_",
    "\r\n",
    "+0x1f",
    "+31",
    "@plt",
    "\x00",
    "\x7f",
    "\u00e9",
    "\udcff",
    "\udcc3",
]
LOOKALIKES = [
    "R",
    "RN",
    "RI",
    "RC3abc",
    "RNA",
    "RNvC",
    "RNvC3foo3bar",
    "RINvC3foo3barjE",
    "RMC3fooNtC3foo3Bar",
    "ZN",
    "ZNE",
    "ZN3fooE",
    "ZN3foo",
    "_R",
    "__R",
    "___ZN3fooE",
    "_ZN",
    "_Z3fooi",
    "_ZN3foo3barEv",
    "_RC3abc",
    ".cold",
    ".llvm.12",
    "..",
    "::h0123456789abcdef",
    "std[e28293b1aa0f68bd]::rt",
    "foo[1a]::bar",
    "v[0]",
    "{invalid syntax}",
    "x" * 30,
]
TOOL_LINES = [line for line, _ in TOOL_OUTPUT] + UNCHANGED
SUFFIXES = [".cold", ".llvm.4A2F", ".1", "@plt", "@@GLIBC_2.2.5", "."]


@st.composite
def symbol_forms(draw):
    symbol = draw(st.sampled_from(SYMBOLS))
    form = draw(st.sampled_from(["whole", "bare", "extra", "cut", "changed", "suffix", "suffixes"]))
    if form == "bare":
        symbol = symbol[1:]
    elif form == "extra":
        symbol = "_" + symbol
    elif form == "cut":
        symbol = symbol[: draw(st.integers(1, len(symbol)))]
    elif form == "changed":
        at = draw(st.integers(0, len(symbol) - 1))
        byte = draw(st.sampled_from("_$.@+-E0123456789NRZCsvtBIXYMabc"))
        symbol = symbol[:at] + byte + symbol[at + 1 :]
    elif form == "suffix":
        symbol += draw(st.sampled_from(SUFFIXES))
    elif form == "suffixes":
        # Up to the number of shorter extents tried and past it.
        symbol += "".join(draw(st.lists(st.sampled_from(SUFFIXES + ["@", "x"]), max_size=12)))
    if draw(st.booleans()):
        # Between the bytes that decide whether a bare prefix counts.
        symbol = draw(st.sampled_from(SEPARATORS)) + symbol + draw(st.sampled_from(SEPARATORS))
    return symbol


FRAGMENTS = st.one_of(
    symbol_forms(),
    symbol_forms(),
    st.sampled_from(SEPARATORS),
    st.sampled_from(SEPARATORS),
    st.sampled_from(LOOKALIKES),
    st.sampled_from(TOOL_LINES),
    st.binary(max_size=48).map(lambda data: base64.b64encode(data).decode()),
    st.binary(max_size=24).map(lambda data: data.hex(" ", 2).upper()),
    st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=12),
)
TEXTS = st.lists(FRAGMENTS, max_size=40).map(
    lambda parts: "".join(parts).encode("utf-8", "surrogateescape")
)
OPTIONS = st.sampled_from(
    [
        {"include_hash": False, "shorten": False},
        {"include_hash": True, "shorten": False},
        {"include_hash": False, "shorten": True},
    ]
)
DIFFERENTIAL_SETTINGS = settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)

# One rewriter of each engine per set of options, shared by the examples
# as the text functions share theirs, so that the caches fill up.
_rewriters = {}


def rewriter(engine, include_hash, shorten):
    key = (engine, include_hash, shorten)
    if key not in _rewriters:
        _rewriters[key] = engine(include_hash, shorten)
    return _rewriters[key]


def filtered(data, engine, read_sizes=None, **options):
    """The output of the filter with `engine` on `data`, read whole or in
    pieces of the given sizes."""
    source = io.BytesIO(data) if read_sizes is None else ChunkedSource(data, read_sizes)
    out = []
    _text.rewrite_stream(source.read, out.append, rewriter(engine, **options))
    return b"".join(out)


@DIFFERENTIAL_SETTINGS
@given(TEXTS, OPTIONS)
@example(
    b"\t    55d0c0a1b2c3 RNvCseo7TA3O5n4c_4boom5parse+0x1f (/app)",
    {"include_hash": False, "shorten": False},
)
@example(b"<_ZN8foo..bar3bazE@plt> ZNE.cold _RNvB_3foo", {"include_hash": True, "shorten": False})
@example(
    b"x std[e28293b1aa0f68bd]::rt::h0123456789abcdef _ZN3fooE\n",
    {"include_hash": False, "shorten": True},
)
def test_the_engines_agree_on_mixed_text(data, options):
    assert filtered(data, _text.NativeRewriter, **options) == filtered(
        data, PythonRewriter, **options
    )


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=600), OPTIONS)
def test_the_engines_agree_on_random_bytes(data, options):
    assert filtered(data, _text.NativeRewriter, **options) == filtered(
        data, PythonRewriter, **options
    )


@DIFFERENTIAL_SETTINGS
@given(TEXTS, OPTIONS, st.lists(st.integers(1, 64), min_size=1, max_size=8))
def test_the_native_engine_in_pieces_agrees_with_the_reference_whole(data, options, sizes):
    assert filtered(data, _text.NativeRewriter, sizes, **options) == filtered(
        data, PythonRewriter, **options
    )


@DIFFERENTIAL_SETTINGS
@given(TEXTS, st.lists(st.integers(1, 12), min_size=1, max_size=6), st.booleans())
def test_the_engines_agree_on_runs_longer_than_the_limit(data, sizes, shorten):
    # A limit of 24 bytes and reads of at most 8, so that short texts reach
    # the copying of long runs.
    saved = _text.MAX_RUN, _text._READ_SIZE
    _text.MAX_RUN, _text._READ_SIZE = 24, 8
    try:
        native = filtered(data, _text.NativeRewriter, sizes, include_hash=False, shorten=shorten)
        reference = filtered(data, PythonRewriter, include_hash=False, shorten=shorten)
    finally:
        _text.MAX_RUN, _text._READ_SIZE = saved
    assert native == reference


@pytest.mark.parametrize("include_hash", [False, True])
def test_the_engines_agree_on_every_symbol_and_its_variants(include_hash):
    # Each symbol on its own line, bare, after `/` and before `+0x10`.
    lines = []
    for symbol in SYMBOLS:
        lines += [symbol, " " + symbol[1:], "/" + symbol + "+0x10", "<" + symbol[1:] + "@plt>"]
    data = "\n".join(lines).encode()
    options = {"include_hash": include_hash, "shorten": False}
    native = filtered(data, _text.NativeRewriter, **options)
    assert native == filtered(data, PythonRewriter, **options)
    assert native != data


# Names that a program has already demangled, and near misses: hashes and
# disambiguators of every length around the accepted ones, in either case,
# after and before the bytes that decide whether they are shortened.
HASHES = st.builds(
    lambda before, digits, after: before + "::h" + digits + after,
    st.sampled_from(["a", "_", "}", ">", "]", ")", ":", " ", "", "9"]),
    st.one_of(
        st.text("0123456789abcdef", min_size=16, max_size=16),
        st.text("0123456789abcdefgA", min_size=15, max_size=17),
    ),
    st.sampled_from(["", " ", "::", ":", "x", "$", ".", "+0x1", "::b", "[", ">"]),
)
CRATES = st.builds(
    lambda before, name, digits, after: before + name + "[" + digits + "]" + after,
    st.sampled_from(["", " ", "<", ".", "$", ":", "a", "[", "(", "&"]),
    st.sampled_from(["std", "core", "_x", "a1", "1a", "B", "foo_bar"]),
    st.one_of(
        st.text("0123456789abcdef", min_size=1, max_size=16),
        st.text("0123456789abcdefA", max_size=17),
    ),
    st.sampled_from(["::", ":", "", "::x", "]::", " ::"]),
)
SHORTEN_TEXTS = st.lists(
    st.one_of(HASHES, CRATES, FRAGMENTS, st.sampled_from([case for case, _ in SHORTEN_CASES])),
    max_size=30,
).map(lambda parts: "".join(parts).encode("utf-8", "surrogateescape"))


@DIFFERENTIAL_SETTINGS
@given(SHORTEN_TEXTS, st.lists(st.integers(1, 64), min_size=1, max_size=8))
def test_the_engines_agree_on_shortening(data, sizes):
    options = {"include_hash": False, "shorten": True}
    reference = filtered(data, PythonRewriter, **options)
    assert filtered(data, _text.NativeRewriter, **options) == reference
    assert filtered(data, _text.NativeRewriter, sizes, **options) == reference


def test_the_engines_agree_on_every_shortening_context():
    befores = ["", " ", "a", "9", "_", "$", ".", ":", "}", ">", "]", ")", "[", "<", "&"]
    afters = ["", " ", "x", "$", ".", ":", "::", "::b", "+0x1", "[", ">", "]"]
    hashes = ["0123456789abcdef", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF"]
    disambiguators = ["", "0", "1a", "ffffffffffffffff", "12345678901234567", "A", "g"]
    lines = [
        before + "a::h" + digits + after
        for before in befores
        for digits in hashes
        for after in afters
    ]
    lines += [before + "::h" + hashes[0] + after for before in befores for after in afters]
    lines += [
        before + name + "[" + digits + "]" + after
        for before in befores
        for name in ["std", "_x", "a1", "1a"]
        for digits in disambiguators
        for after in afters
    ]
    data = "\n".join(lines).encode()
    options = {"include_hash": False, "shorten": True}
    reference = filtered(data, PythonRewriter, **options)
    assert filtered(data, _text.NativeRewriter, **options) == reference
    assert reference != data


# Symbols of each kind, with and without their leading underscore, as they
# meet every pair of separators below.
FRAMED = [
    "_RNvCseo7TA3O5n4c_4boom5parse",
    "RINvC3foo3barjE",
    "RMC3fooNtC3foo3Bar",
    "_ZN4boom5parse17hdc84f4275978761bE",
    "ZN3fooE.cold",
    "RNvC3foo3bar.llvm.12",
    "ZN3foo3barE.llvm.12@@V_1.2",
    "ZN8foo..bar3bazE",
    "RC3abc",
    "ZNE",
]


@pytest.mark.parametrize("symbol", FRAMED)
def test_the_engines_agree_between_every_pair_of_separators(symbol):
    for stripped in (symbol, symbol.lstrip("_")):
        lines = [before + stripped + after for before in SEPARATORS for after in SEPARATORS]
        data = "\n".join(lines).encode("utf-8", "surrogateescape")
        options = {"include_hash": False, "shorten": False}
        assert filtered(data, _text.NativeRewriter, **options) == filtered(
            data, PythonRewriter, **options
        )


@pytest.mark.parametrize("symbol", ["_ZN8foo..bar3bazE", "<ZN3fooE", "_RNvC3foo3bar"])
def test_the_engines_agree_on_every_byte_in_a_long_suffix(symbol):
    # Suffixes are read sixteen bytes a step: each byte value stands at
    # each place of a step, in suffixes that go on after it or end there.
    lines = [
        symbol.encode() + b".cold" + b"x" * offset + bytes([byte]) + tail
        for byte in range(256)
        for offset in (0, 1, 9, 10, 11, 15, 26, 27)
        for tail in (b"", b"$y..z" * 5, b"+0x1f>")
    ]
    data = b"\n".join(lines)
    options = {"include_hash": False, "shorten": False}
    assert filtered(data, _text.NativeRewriter, **options) == filtered(
        data, PythonRewriter, **options
    )


@pytest.mark.parametrize("symbol", ["_ZN8foo..bar3bazE", "ZN8foo..bar3bazE", "_RNvC3foo3bar"])
@pytest.mark.parametrize("cut", ["@x", ".x", "@", "."])
def test_the_engines_agree_on_names_with_many_shorter_extents(symbol, cut):
    # A failed name is tried again up to its last few `.` and `@`.
    lines = [" " + symbol + cut * count + "@plt " for count in range(12)]
    lines += [" " + symbol + "." + cut * count + " " for count in range(12)]
    data = "\n".join(lines).encode()
    options = {"include_hash": False, "shorten": False}
    assert filtered(data, _text.NativeRewriter, **options) == filtered(
        data, PythonRewriter, **options
    )


def test_the_engines_agree_on_symbols_that_expand_a_lot():
    data = ("%s;_ZN3fooE %s\n" % (EXPANDING, EXPANDING[1:])).encode() * 3
    native = filtered(data, _text.NativeRewriter, include_hash=False, shorten=False)
    assert native == filtered(data, PythonRewriter, include_hash=False, shorten=False)
    assert len(native) > 300_000


# The native module on its own: arguments, errors raised by `write`, and a
# `write` that rewrites again with the same scanner.


def test_scanner_checks_its_arguments():
    from tolvimer_tools._scan import Scanner

    scanner = Scanner()
    out = []
    with pytest.raises(TypeError):
        scanner.rewrite("at _ZN3fooE", 0, out.append)
    with pytest.raises(TypeError):
        Scanner(True)
    for skip in (-1, 12):
        with pytest.raises(ValueError, match="skip"):
            scanner.rewrite(b"at _ZN3fooE", skip, out.append)
    assert out == []
    scanner.rewrite(b" at _ZN3fooE", 1, out.append)
    assert out == [b"at foo"]


@pytest.mark.parametrize(
    "head, skip, body, end, message",
    [
        (b"", 0, b"at _ZN3fooE", 12, "end"),
        (b"", 0, b"at _ZN3fooE", -1, "end"),
        (b" a", 3, b"t _ZN3fooE", 10, "skip"),
        (b"", 11, b"at _ZN3fooE", 10, "skip"),
        (b" a", -1, b"t _ZN3fooE", 10, "skip"),
    ],
)
def test_scanner_checks_the_parts_of_a_joined_piece(head, skip, body, end, message):
    from tolvimer_tools._scan import Scanner

    out = []
    with pytest.raises(ValueError, match=message):
        Scanner().rewrite_joined(head, skip, body, end, out.append)
    with pytest.raises(TypeError):
        Scanner().rewrite_joined(head.decode(), 0, body, 0, out.append)
    assert out == []


@DIFFERENTIAL_SETTINGS
@given(TEXTS, TEXTS, st.integers(0, 1), st.data(), OPTIONS)
@example(
    b" at _ZN3fo", b"oE and _RNvC3foo3bar\n", 1, None, {"include_hash": False, "shorten": False}
)
@example(
    b";_ZN3foo3barE::h0123",
    b"456789abcdef; x[12]::y\n",
    1,
    None,
    {"include_hash": False, "shorten": True},
)
def test_a_piece_given_in_two_parts_is_rewritten_as_a_whole(head, body, skip, data, options):
    # The engine joins the head with the body up to the first separator of
    # the body, and rewrites the rest in place.
    from tolvimer_tools._scan import Scanner

    end = len(body) if data is None else data.draw(st.integers(0, len(body)))
    skip = min(skip, len(head) if head else end)
    scanner = Scanner(**options)
    whole = []
    scanner.rewrite(head + body[:end], skip, whole.append)
    parts = []
    scanner.rewrite_joined(head, skip, body, end, parts.append)
    assert b"".join(parts) == b"".join(whole)


def test_scanner_passes_on_what_write_raises_and_goes_on():
    from tolvimer_tools._scan import Scanner

    scanner = Scanner()

    def broken(data):
        raise BrokenPipeError

    with pytest.raises(BrokenPipeError):
        scanner.rewrite(b"at _ZN3fooE", 0, broken)
    out = []
    scanner.rewrite(b"at _ZN3fooE", 0, out.append)
    assert out == [b"at foo"]


def test_scanner_may_be_called_again_from_write():
    from tolvimer_tools._scan import Scanner

    scanner = Scanner()
    out = []

    def write(data):
        out.append(data)
        if len(out) < 4:
            scanner.rewrite(b"(_RNvC3foo3bar)", 0, write)

    scanner.rewrite(b"at _ZN3fooE " + EXPANDING.encode() + b" x", 0, write)
    expanded = demangle_candidate(EXPANDING.encode(), False)
    assert out == [b"at foo ", b"(foo::bar)", b"(foo::bar)", b"(foo::bar)", expanded, b" x"]


def test_scanner_may_rewrite_a_joined_piece_again_from_write():
    from tolvimer_tools._scan import Scanner

    scanner = Scanner()
    out = []

    def write(data):
        out.append(data)
        if len(out) < 3:
            scanner.rewrite_joined(b"(_RNvC3f", 0, b"oo3bar) _ZN3fooE\n", 17, write)

    scanner.rewrite_joined(
        b" at _ZN3f", 1, b"ooE " + EXPANDING.encode() + b" x\n", len(EXPANDING) + 7, write
    )
    expanded = demangle_candidate(EXPANDING.encode(), False)
    assert out == [b"at foo ", b"(foo::bar) foo\n", b"(foo::bar) foo\n", expanded, b" x\n"]


ENGINE_SCRIPT = """
import sys
if sys.argv[1] == "missing":
    sys.modules["tolvimer_tools._scan"] = None  # import fails as if it were not built
import tolvimer_tools
from tolvimer_tools import _text
try:
    rewriter = _text.new_rewriter(False, False)
except ImportError:
    print("ImportError")
else:
    print(type(rewriter).__name__, tolvimer_tools.demangle_text("at _ZN3fooE RNvC3foo3bar"))
"""


# The native engine is built and installed with the package: the filter
# always uses it, and never falls back to the reference engine silently.
@pytest.mark.parametrize(
    "module, expected",
    [
        ("built", "NativeRewriter at foo foo::bar"),
        ("missing", "ImportError"),
    ],
)
def test_the_filter_uses_the_native_engine(module, expected):
    result = subprocess.run(
        [sys.executable, "-c", ENGINE_SCRIPT, module],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (result.returncode, result.stdout.strip(), result.stderr) == (0, expected, "")


# The work of the native engine: how many times the core renders a text
# (Scanner.renderings). A candidate that does not demangle is tried again up
# to its last `.` and `@`; an extent whose failure follows from a longer
# extent's outcome is not rendered again.


# Renderings that fail, of each kind. Each name ends with the crate that
# instantiated it, which is read but not shown: its 20 bytes keep the digit
# runs of the back-references before it from giving the length of a text
# that could run past the name into what follows it.
INSTANTIATING_CRATE = "C20instantiating_crate_"
FAILING = {
    "invalid syntax": "_RINvC3foo3barB3_E",  # a back-reference to a length
    "recursion limit": "_RINvC3foo3barNvB_3bazE",  # a path that holds itself
    "size limit": worst_cases.size_limit(),
    "work budget": worst_cases.fanout(worst_cases.silent_chain(60), 16, 4),
}
# A size limit may come from a work budget that grows with the text: an
# extent that the core reads further than the one that failed is rendered.
MARKED = {"invalid syntax", "recursion limit"}


def renderings_of(data, **options):
    """The output of a new scanner on `data` and the renderings it took."""
    from tolvimer_tools._scan import Scanner

    scanner = Scanner(**options)
    out = []
    scanner.rewrite(data, 0, out.append)
    return b"".join(out), scanner.renderings()


@pytest.mark.parametrize("kind", sorted(FAILING))
@pytest.mark.parametrize(
    "tail, marked, limited",
    [
        ("", 1, 1),
        (".a.b.c.d.e.f.g.h.i.j.k", 1, 1),
        (".1.a.b.c.d.e.f.g", 1, 1),
        # `.llvm.` and what follows go before the name is read; the extent
        # up to `.llvm` is read further.
        (".llvm.0123ABCD", 1, 2),
        (".cold.llvm.12", 1, 2),
        # An `@` part right after the name is no part of the candidate.
        ("@plt", 1, 1),
        # An `@` part after a suffix: the whole candidate is rendered first,
        # and what comes before the `@` part follows from it.
        (".5.a.b.c.d.e.f.g@plt", 1, 1),
        (".constprop.0@@GLIBC_2.2.5", 1, 1),
    ],
)
def test_a_failed_rendering_is_not_repeated_for_other_extents(kind, tail, marked, limited):
    candidate = (FAILING[kind] + INSTANTIATING_CRATE + tail).encode()
    data = b" ".join([candidate] * 3)
    out, count = renderings_of(data)
    # As the reference engine finds, trying every extent.
    assert out == filtered(data, PythonRewriter, include_hash=False, shorten=False)
    assert out == data
    assert count == (marked if kind in MARKED else limited)


@pytest.mark.parametrize(
    "text, renderings",
    [
        # Each candidate once, however often it comes: demangled, not a
        # symbol, failed, or large.
        ("_ZN3foo3barE _ZN3foo3barE _RNvC3foo3bar _ZN3foo3barE", 2),
        ("_ZN3fooX _ZN3fooX _RNvB_3foo _RNvB_3foo", 2),
        (EXPANDING + " " + EXPANDING + " " + EXPANDING, 1),
        # An `@` part after a suffix: the whole candidate first, then what
        # comes before the `@` part, which a longer extent that demangles or
        # is no symbol (for what follows its `@`) does not speak for.
        ("_ZN3foo3barE.cold.llvm.1@plt", 2),
        ("_ZN3fooX.a.b@plt", 2),
        # Legacy names of C++ are not rendered at all.
        ("_ZN12_GLOBAL__N_113single_threadE", 0),
    ],
)
def test_renderings_of_ordinary_candidates(text, renderings):
    out, count = renderings_of(text.encode())
    assert out == filtered(text.encode(), PythonRewriter, include_hash=False, shorten=False)
    assert count == renderings


# A back-reference into the text of an identifier (`MC30ab`), read as an
# implementation path whose crate name (30 bytes) runs past the name into
# the dot suffix: the whole candidate fails with invalid syntax, and the
# extent before its first dot demangles, since the crate name read without
# being shown fails silently there.
CROSSING = "_RINvC3foo6MC30abB8_E." + "x" * 23 + ".yy"
# The same through a length right after a `B` that ends the text of an
# identifier (the crate name `B`), not a back-reference: `NvC1B30ab`.
CROSSING_AFTER_B = "_RINvC3foo10MNvC1B30abB9_E." + "x" * 23 + ".yy"

# Pieces of v0 and legacy names that put digit runs (lengths of identifiers
# and elements) next to `.` and `@`, so that a read may run from the name
# into what follows it.
NAME_PIECES = st.sampled_from(
    [
        *"INvCMXYBKTEpsu_0123456789jx",
        "3foo",
        "C3foo",
        "NvC3foo3bar",
        "B_",
        "B0_",
        "B8_",
        "MC30ab",
        "6MC30ab",
        "s9_",
        "G",
        "L",
        "1B",
        "NvC1B",
    ]
)
TAIL_PIECES = st.sampled_from([".", "@", ".llvm.", ".llvm", "AB", "1", "9", "x", "yy", "@plt", "_"])
CRAFTED = st.builds(
    lambda prefix, name, tail: (prefix + "".join(name) + "".join(tail)).encode(),
    st.sampled_from(["_R", "_RI", "_RINvC3foo", "_ZN", "_ZN3foo"]),
    st.lists(NAME_PIECES, max_size=12),
    st.lists(TAIL_PIECES, max_size=14),
)


@DIFFERENTIAL_SETTINGS
@given(CRAFTED, st.booleans())
@example(CROSSING.encode(), False)
@example(CROSSING_AFTER_B.encode(), False)
@example(b"_RINvC3foo6MC30abB8_E.xxxxxxxxxxxxxxxxxxxxxxx@plt", False)
@example(b"_RINvC3foo6MC30abB8_E.xxxxxxxxxxxxxxxxxxxxxxx.llvm.1", True)
def test_the_engines_agree_on_names_read_past_their_cut_points(candidate, include_hash):
    data = b" " + candidate + b" "
    options = {"include_hash": include_hash, "shorten": False}
    assert filtered(data, _text.NativeRewriter, **options) == filtered(
        data, PythonRewriter, **options
    )


@pytest.mark.parametrize(
    "candidate, shown",
    [(CROSSING, "foo::MC30ab::<<?>>."), (CROSSING_AFTER_B, "foo::MNvC1B30ab::<<?>>.")],
)
def test_a_name_read_past_its_first_dot_is_tried_at_its_cut_points(candidate, shown):
    # The whole candidate, then the extent before its first dot; the extent
    # before `.yy` is read alike as the whole (no length ends in `.yy`).
    out, count = renderings_of(candidate.encode())
    assert out == (shown + "x" * 23 + ".yy").encode()
    assert count == 2


# Digits that the core reads as a base-62 number, never as a length, right
# before the end of a failing name: after `B` (a back-reference), `L` (a
# lifetime) and `G` (a binder). None of them reaches into the suffix.
@pytest.mark.parametrize(
    "name",
    [
        "_RINvC3foo3barB3_E",
        "_RINvC3foo3barRL2_hE",
        "_RINvC3foo3barFG2_RL9_hEuE",
        worst_cases.hop_chain_fanout(hops=20, digits=2, width=16, levels=4, bottom=5),
    ],
)
@pytest.mark.parametrize("tail", [".5.a.b.c.d.e.f.g@plt", ".12.a.b.c.d", ".a.b.c"])
def test_a_base62_number_gives_no_length_that_runs_into_the_suffix(name, tail):
    data = b" ".join([(name + tail).encode()] * 2)
    out, count = renderings_of(data)
    assert out == filtered(data, PythonRewriter, include_hash=False, shorten=False)
    assert count == 1
