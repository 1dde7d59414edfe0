"""The core's front door, tolvimer::demangle, as a C++ caller sees it: the
outcome it returns, what it leaves in the caller's buffer, and the public
header's usage example compiled and run."""

import subprocess

import pytest

from tests.support.core_renderer import ROOT, _executable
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
