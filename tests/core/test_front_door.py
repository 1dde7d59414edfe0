"""The core's front door, tolvimer::demangle, as a C++ caller sees it: the
outcome it returns, what it leaves in the caller's buffer, and the public
header's usage example compiled and run."""

import subprocess

import pytest

from tests.support.core_renderer import ROOT, _executable
from tests.support.v0_text import tuple_fan_out
from tolvimer import DemangleError, demangle

HEADER = ROOT / "demangle" / "include" / "tolvimer" / "demangle.hpp"
EXAMPLE = ROOT / "tests" / "core" / "header_example.cpp"
BEGIN = "[usage example: compiled and run by tests/core/header_example.cpp]"
END = "[end of usage example]"


def example_lines(path, comment):
    text = path.read_text(encoding="utf-8")
    body = text[text.index(BEGIN) + len(BEGIN) : text.index(END)]
    lines = [line.strip() for line in body.splitlines()]
    lines = [
        line[len(comment) :].strip() if comment and line.startswith(comment) else line
        for line in lines
    ]
    return [line for line in lines if line and line != comment.strip()]


def test_the_header_example_is_the_one_compiled():
    assert example_lines(HEADER, "//") == example_lines(EXAMPLE, "//")


def test_the_header_example_runs(raw_build):
    symbols = ["_ZN3foo3barE", "main", "_RNvB0_3foo", "_RNvB_3foo"]
    out = subprocess.run(
        [str(_executable(raw_build, "header_example")), *symbols],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    assert out == [
        "foo::bar",
        "main",
        "_RNvB0_3foo: invalid syntax",
        "_RNvB_3foo: recursion limit reached",
    ]


@pytest.fixture(scope="module")
def front_door(raw_build):
    executable = _executable(raw_build, "front_door")

    def run(symbol, capacity=None):
        line = "%s %s\n" % ("-" if capacity is None else capacity, symbol.encode().hex())
        out = subprocess.run(
            [str(executable)], input=line, capture_output=True, text=True, check=True
        ).stdout.split()
        results = []
        for field in out:
            status, scheme, text, kept = field.split(",")
            results.append((status, scheme, bytes.fromhex(text).decode(), kept == "1"))
        return results

    return run


@pytest.mark.parametrize(
    "symbol, status, scheme, alternate, plain",
    [
        ("_ZN3foo17h0123456789abcdefE", "demangled", "legacy", "foo", "foo::h0123456789abcdef"),
        ("_RNvCs9_3foo3bar", "demangled", "v0", "foo::bar", "foo[b]::bar"),
        ("_RNvB0_3foo", "invalid_syntax", "v0", "{invalid syntax}::foo", "{invalid syntax}::foo"),
        (
            "_ZN16{invalid syntax}E",
            "invalid_syntax",
            "legacy",
            "{invalid syntax}",
            "{invalid syntax}",
        ),
        # The first marker of the table decides, wherever it stands.
        (
            "_ZN20{size limit reached}16{invalid syntax}E",
            "invalid_syntax",
            "legacy",
            "{size limit reached}::{invalid syntax}",
            "{size limit reached}::{invalid syntax}",
        ),
        ("_ZN3fooE.{recursion", "demangled", "legacy", "foo.{recursion", "foo.{recursion"),
    ],
)
def test_outcome_and_text(front_door, symbol, status, scheme, alternate, plain):
    assert front_door(symbol) == [
        (status, scheme, alternate, True),
        (status, scheme, plain, True),
    ]


@pytest.mark.parametrize("capacity", [None, 0, 8, 64, 4096])
@pytest.mark.parametrize(
    "symbol",
    [
        "main",
        # A legacy name that fails late, after its first elements were
        # written into the buffer's window.
        "_ZN3foo$LT$3barX",
        "_ZN3foo3barEx",
        "_RNvC3foo3barx",
        ".llvm.1234",
    ],
)
def test_not_a_symbol_leaves_the_buffer_as_it_was(front_door, symbol, capacity):
    for status, _scheme, text, kept in front_door(symbol, capacity):
        assert (status, text, kept) == ("not_a_symbol", "", True)


@pytest.mark.parametrize(
    "symbol, alternate",
    [
        ("_ZN3foo3barE", "foo::bar"),
        ("_RNvNtC3foo3bar3baz", "foo::bar::baz"),
        ("_ZN16{invalid syntax}E", "{invalid syntax}"),
    ],
)
def test_a_full_array_refuses_and_is_left_as_it_was(front_door, symbol, alternate):
    size = len(alternate.encode())
    status = front_door(symbol)[0][0]
    # One byte short: out of memory, and nothing of the rendering kept.
    assert front_door(symbol, size - 1)[0] == ("out_of_memory", front_door(symbol)[0][1], "", True)
    # Exactly enough: the same outcome as with a buffer that grows.
    assert front_door(symbol, size)[0] == (status, front_door(symbol)[0][1], alternate, True)


def legacy(*elements):
    return "_ZN" + "".join("%d%s" % (len(e), e) for e in elements) + "E"


# Markers and near misses at every offset within and around a block of
# sixteen bytes, and at the very end of the output.
@pytest.mark.parametrize("offset", range(0, 36))
@pytest.mark.parametrize(
    "piece, stem",
    [
        ("{invalid syntax}", "invalid syntax"),
        ("{recursion limit reached}", "recursion limit reached"),
        ("{size limit reached}", "size limit reached"),
        ("{invalid syntaX}", None),
        ("{invalid syntax", None),
        ("{{size limit reached", None),
        ("{r{s{i", None),
    ],
)
def test_markers_are_found_wherever_they_stand(offset, piece, stem):
    symbol = legacy("{" * offset + piece)
    if stem is None:
        assert demangle(symbol) == "{" * offset + piece
    else:
        with pytest.raises(DemangleError) as info:
            demangle(symbol)
        assert str(info.value) == "%s while demangling: %s" % (stem, symbol)


# Names too long for the worst case of the module's window (512 bytes),
# written in place while each element fits it, and longer ones, written
# element by element: a marker spelled or decoded, or a near miss, around the
# first block of the element after the long one.
@pytest.mark.parametrize("padding", [250, 400, 600])
@pytest.mark.parametrize("offset", [0, 1, 15, 16, 17])
@pytest.mark.parametrize(
    "piece, shown, stem",
    [
        ("{invalid syntax}", "{invalid syntax}", "invalid syntax"),
        ("$u7b$size$u20$limit$u20$reached$u7d$", "{size limit reached}", "size limit reached"),
        ("a$u7b$recursion limit reached}", "a{recursion limit reached}", "recursion limit reached"),
        ("$u7b$invalid$u20$syntaX}", "{invalid syntaX}", None),
        ("{r{s{i", "{r{s{i", None),
    ],
)
def test_markers_in_names_longer_than_the_window(padding, offset, piece, shown, stem):
    symbol = legacy("x" * padding, "y" * offset + piece, "z", "h0123456789abcdef")
    for include_hash in (False, True):
        if stem is None:
            expected = "x" * padding + "::" + "y" * offset + shown + "::z"
            if include_hash:
                expected += "::h0123456789abcdef"
            assert demangle(symbol, include_hash=include_hash) == expected
        else:
            with pytest.raises(DemangleError) as info:
                demangle(symbol, include_hash=include_hash)
            assert str(info.value) == "%s while demangling: %s" % (stem, symbol)


def marker_status(text):
    """What a plain search of the whole output for the markers decides."""
    for marker, status in (
        ("{invalid syntax}", "invalid_syntax"),
        ("{recursion limit reached}", "recursion_limit"),
        ("{size limit reached}", "size_limit"),
    ):
        if marker in text:
            return status
    return "demangled"


def str_constant(text):
    """A v0 symbol whose generic argument is a &str constant of `text`."""
    return "_RINvC3foo3barKRe%s_E" % text.encode().hex()


# Markers that no single piece of the input spells: a '{' written by the
# renderer, or decoded from an escape or a constant, before the text that
# completes it; and near misses of each. The front door's outcome is that of
# a plain search of its whole output, both forms, whatever buffer it writes
# into (a small one makes the legacy reading write piece by piece; one of
# 500 bytes takes the long names in place, but not the worst case of them).
@pytest.mark.parametrize("capacity", [None, 500, 4096])
@pytest.mark.parametrize(
    "symbol, status",
    [
        # legacy escapes: `$u7b$` for '{', with its digits padded, and
        # `$u20$` for the space
        (legacy("$u7b$invalid$u20$syntax}"), "invalid_syntax"),
        (legacy("$u7b$invalid syntax}"), "invalid_syntax"),
        (legacy("$u00007b$size$u20$limit$u20$reached$u7d$"), "size_limit"),
        (legacy("a$u7b$recursion limit reached}b", "c"), "recursion_limit"),
        (legacy("$u7b$invalid$u20$syntaX}"), "demangled"),
        # an escape that is not understood: the rest of the element as it is
        (legacy("$bad${invalid syntax}"), "invalid_syntax"),
        (legacy("$u7b$$bad$invalid syntax}"), "demangled"),
        # a '{' in one element, the rest in the next: "::" stands between
        (legacy("$u7b$", "invalid syntax}"), "demangled"),
        # a long name, which a small buffer's window cannot take at once
        (legacy("x" * 300, "$u7b$invalid syntax}"), "invalid_syntax"),
        (legacy("x" * 300, "$u7b$invalid syntaX}"), "demangled"),
        # v0: an identifier as it stands, and a str constant decoded from hex
        ("_RNvC3foo16{invalid syntax}", "invalid_syntax"),
        (str_constant("{invalid syntax}"), "invalid_syntax"),
        (str_constant("a{recursion limit reached}"), "recursion_limit"),
        (str_constant("{invalid syntaX}"), "demangled"),
        # the fallback form of a punycode identifier: "punycode{" and its
        # plain part
        ("_RNvC3foou17_invalid syntax}_A", "invalid_syntax"),
        ("_RNvC3foou17_invalid syntaX}_A", "demangled"),
        # a struct-like constant in argument form: "{" and its path
        ("_RINvC3foo3barKVC15invalid syntax}UE", "invalid_syntax"),
        ("_RINvC3foo3barKVC15invalid syntaX}UE", "demangled"),
        # the renderer's own braces: a closure, a shim, a struct's fields
        ("_RNCNvC3foo3bar0", "demangled"),
        ("_RNSNvC3foo3bar4shim", "demangled"),
        ("_RINvC3foo3barKVNvC3foo1SS1aj1_EE", "demangled"),
    ],
)
def test_markers_made_of_several_pieces(front_door, symbol, status, capacity):
    results = front_door(symbol, capacity)
    for got, _scheme, text, kept in results:
        assert kept
        assert got == marker_status(text)
    assert [got for got, *_ in results] == [status, status]


# The text may lie in the buffer's own memory: in its text, which moves as the
# buffer grows while the rendering is written ("kept": a buffer of 16 inline
# bytes, which grows more than once), or in its window, which the rendering
# overwrites ("window"). Either gives what a text apart gives.
@pytest.mark.parametrize("where", ["kept", "window"])
@pytest.mark.parametrize(
    "symbol",
    [
        "_ZN3foo3bar17h0123456789abcdefE",
        legacy("x" * 300, "$u7b$invalid syntax}"),
        "_RNvCs9_3foo3bar",
        "_RINvC3foo3barB4_E",
        "_RNvB0_3foo",
        # an output of some 2,000 bytes
        "_R" + tuple_fan_out("INvC3foo3barC3foo", 12, 4, 4) + "E",
        "_RNvC3foo3bar.cold",
        "not a symbol",
        "_ZN3foo3barEx",
    ],
)
def test_a_text_in_the_buffer_itself(front_door, symbol, where):
    assert front_door(symbol, where) == front_door(symbol)


def test_a_text_across_the_end_of_the_buffer_is_refused(front_door):
    for status, _scheme, text, kept in front_door("_ZN3foo3barE", "across"):
        assert (status, text, kept) == ("internal_fault", "", True)
