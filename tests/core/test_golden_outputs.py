"""The outputs of every real symbol, in both forms, byte for byte.

For each symbol file (the real symbols of tests/data and the benchmark
corpus) tests/data/golden/ holds one line per symbol, in the same order:
the default (alternate) form, a tab, and the form with include_hash=True;
a symbol that fails holds `!` and the error message instead. A rework of
the core must leave these files exactly as they are. Only a change of the
demangling rules rewrites them, with the installed module, and the diff is
then reviewed:

    python -m tests.core.test_golden_outputs --write
"""

import sys
from pathlib import Path

import pytest

from tolvimer import DemangleError, demangle

ROOT = Path(__file__).resolve().parents[2]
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


def symbols_of(name):
    lines = SOURCES[name].read_text(encoding="ascii").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def golden_file(name):
    return ROOT / "tests" / "data" / "golden" / f"{name}.golden.txt"


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_outputs_match_the_golden_file(name):
    symbols = symbols_of(name)
    golden = golden_file(name).read_text(encoding="utf-8").split("\n")
    assert golden.pop() == "", "the golden file ends with a newline"
    assert len(golden) == len(symbols), "one golden line per symbol"
    mismatches = []
    for symbol, expected in zip(symbols, golden):
        actual = f"{outcome(symbol, False)}\t{outcome(symbol, True)}"
        if actual != expected:
            mismatches.append(f"{symbol}\n  expected {expected!r}\n  actual   {actual!r}")
    assert not mismatches, f"{len(mismatches)} differ:\n" + "\n".join(mismatches[:10])


def write_golden_files():
    for name in sorted(SOURCES):
        rows = []
        for symbol in symbols_of(name):
            forms = [outcome(symbol, False), outcome(symbol, True)]
            for form, include_hash in zip(forms, (False, True)):
                # An output that begins with "!" would read as a failure.
                unreadable = any(c in form for c in "\t\n\r")
                if unreadable or form.startswith("!") and not fails(symbol, include_hash):
                    raise SystemExit(f"an output cannot be stored in the golden format: {symbol}")
            rows.append("\t".join(forms) + "\n")
        golden_file(name).write_text("".join(rows), encoding="utf-8", newline="\n")
        print(f"wrote {golden_file(name).relative_to(ROOT)}")


def fails(symbol, include_hash):
    try:
        demangle(symbol, include_hash=include_hash)
    except DemangleError:
        return True
    return False


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        raise SystemExit(__doc__)
    write_golden_files()
