#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/seeds/.

The seeds are the symbols of the test tables (string literals in the
test_*.py files under tests/ that begin with a legacy or v0 prefix, and the
bare v0 texts of the v0 tables, given the `_R` prefix) and the real symbol
files in tests/data/. Each seed is one file named after a hash of its
content, so that rerunning the script leaves unchanged seeds alone.

    python3 tools/make_fuzz_seeds.py [--out DIR] [--max-len N]
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PREFIXES = ("_R", "R", "__R", "_ZN", "ZN", "__ZN")
# A v0 text without its prefix, as the v0 test tables write them.
BARE_V0 = re.compile(r"[A-Z][A-Za-z0-9_]{2,}")


def literals(path: Path):
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            yield node.value


def table_symbols():
    for path in sorted((ROOT / "tests").rglob("test_*.py")):
        v0_table = path.name.startswith("test_v0_")
        for text in literals(path):
            if "\n" in text or not text.isascii():
                continue
            if text.startswith(PREFIXES) and len(text) > 2:
                yield text
            elif v0_table and BARE_V0.fullmatch(text):
                yield "_R" + text


def real_symbols():
    for path in sorted((ROOT / "tests" / "data").glob("real_*_symbols.txt")):
        for line in path.read_text(encoding="utf-8").splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                yield line


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "fuzz" / "seeds")
    parser.add_argument(
        "--max-len", type=int, default=4096, help="leave out symbols longer than this many bytes"
    )
    args = parser.parse_args()

    seeds = {}
    for symbol in (*table_symbols(), *real_symbols()):
        data = symbol.encode("utf-8")
        if len(data) <= args.max_len:
            seeds[hashlib.sha1(data).hexdigest()[:20]] = data

    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.iterdir():
        if old.is_file() and old.name not in seeds:
            old.unlink()
    for name, data in sorted(seeds.items()):
        target = args.out / name
        if not target.exists() or target.read_bytes() != data:
            target.write_bytes(data)
    total = sum(len(d) for d in seeds.values())
    print(f"{len(seeds)} seeds, {total} bytes, in {args.out}")


if __name__ == "__main__":
    main()
