#!/usr/bin/env python3
"""Writes the golden outputs of the real-symbol data with the installed
`tolvimer`, for tests/test_golden_outputs.py.

    python tools/gen_golden_outputs.py          # rewrite tests/data/golden/
    python tools/gen_golden_outputs.py --check  # compare only; exit 1 on a difference

For each symbol file (tests/data/real_*_symbols.txt and the benchmark corpus
bench/data/corpus.txt) the golden file holds one line per symbol, in the
same order: the default (alternate) form, a tab, and the form with
include_hash=True. A symbol that fails holds `!` and the error message in
place of an output. The outputs must never change unless a change of the
demangling rules says so; regenerate only then, and review the diff.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import tolvimer

ROOT = Path(__file__).resolve().parent.parent
GOLDEN = ROOT / "tests" / "data" / "golden"
SOURCES = [
    ROOT / "tests" / "data" / "real_v0_symbols.txt",
    ROOT / "tests" / "data" / "real_legacy_symbols.txt",
    ROOT / "bench" / "data" / "corpus.txt",
]


def symbols_of(path: Path) -> list[str]:
    lines = path.read_text(encoding="ascii").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def golden_path(source: Path) -> Path:
    return GOLDEN / (source.stem + ".golden.txt")


def one(symbol: str, include_hash: bool) -> str:
    try:
        text = tolvimer.demangle(symbol, include_hash=include_hash)
    except tolvimer.DemangleError as error:
        return "!" + str(error)
    if "\t" in text or "\n" in text or "\r" in text or text.startswith("!"):
        raise SystemExit(f"an output cannot be stored in the golden format: {symbol}")
    return text


def render(source: Path) -> str:
    rows = (f"{one(s, False)}\t{one(s, True)}\n" for s in symbols_of(source))
    return "".join(rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    GOLDEN.mkdir(parents=True, exist_ok=True)
    status = 0
    for source in SOURCES:
        text = render(source)
        target = golden_path(source)
        if args.check:
            if target.read_text(encoding="utf-8") != text:
                print(f"differs: {target.relative_to(ROOT)}")
                status = 1
        else:
            target.write_text(text, encoding="utf-8", newline="\n")
            print(f"wrote {target.relative_to(ROOT)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
