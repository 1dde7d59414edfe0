"""The outputs of every real symbol, in both forms, byte for byte.

The golden files in tests/data/golden/ were written by
tools/gen_golden_outputs.py; a rework of the renderer must leave them
exactly as they are.
"""

from pathlib import Path

import pytest

from tolvimer import DemangleError, demangle

ROOT = Path(__file__).resolve().parent.parent
SOURCES = {
    "real_v0_symbols": ROOT / "tests" / "data" / "real_v0_symbols.txt",
    "real_legacy_symbols": ROOT / "tests" / "data" / "real_legacy_symbols.txt",
    "corpus": ROOT / "bench" / "data" / "corpus.txt",
}


def outcome(symbol, include_hash):
    try:
        return demangle(symbol, include_hash=include_hash)
    except DemangleError as error:
        return "!" + str(error)


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_outputs_match_the_golden_file(name):
    source = SOURCES[name]
    lines = source.read_text(encoding="ascii").splitlines()
    symbols = [line for line in lines if line and not line.startswith("#")]
    golden_file = ROOT / "tests" / "data" / "golden" / f"{source.stem}.golden.txt"
    golden = golden_file.read_text(encoding="utf-8").split("\n")
    assert golden.pop() == "", "the golden file ends with a newline"
    assert len(golden) == len(symbols), "one golden line per symbol"
    mismatches = []
    for symbol, expected in zip(symbols, golden):
        actual = f"{outcome(symbol, False)}\t{outcome(symbol, True)}"
        if actual != expected:
            mismatches.append(f"{symbol}\n  expected {expected!r}\n  actual   {actual!r}")
    assert not mismatches, f"{len(mismatches)} differ:\n" + "\n".join(mismatches[:10])
