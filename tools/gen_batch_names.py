#!/usr/bin/env python3
"""Regenerate bench/data/names_64k.txt.xz, the 65,536 distinct real symbols
that bench/batch.py times demangle_many on.

The names are those of the Rust toolchains on this machine, listed with
``nm --no-demangle`` (nothing here decodes a symbol):

  - every Rust name (``_R...``, ``_ZN...``) of the standard library's rlibs
    (read as x86-64 ELF objects: their members also carry LLVM bitcode);
  - filled up to 65,536 with a fixed sample of the Rust names in the symbol
    table of the compiler's own shared library (librustc_driver), which is
    built with v0 names.

Any rlib whose file name contains ``demangle`` is skipped, and so is any name
that contains it. The list is shuffled with a fixed seed and written
xz-compressed (about 0.8 MB; 11 MB as text).

Usage:
  python3 tools/gen_batch_names.py [--toolchains DIR ...] [--output FILE]

Without a toolchain (no rustup directory), bench/batch.py falls back to the
names of bench/data/corpus.txt and tests/data/real_*_symbols.txt.
"""

from __future__ import annotations

import argparse
import lzma
import random
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
OUTPUT = REPO / "bench" / "data" / "names_64k.txt.xz"
COUNT = 65536
SEED = 64
RUST_PREFIXES = ("_R", "_ZN")


def nm_names(arguments):
    result = subprocess.run(
        ["nm", "--no-demangle", *arguments], capture_output=True, text=True, check=False
    )
    names = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        if not fields:
            continue
        # -P lists the name first; the default format lists it last.
        name = fields[0] if "-P" in arguments else fields[-1]
        if name.startswith(RUST_PREFIXES) and "demangle" not in name.lower():
            names.add(name)
    return names


def toolchain_names(toolchain):
    libraries = toolchain / "lib" / "rustlib" / "x86_64-unknown-linux-gnu" / "lib"
    std = set()
    for rlib in sorted(libraries.glob("*.rlib")):
        if "demangle" in rlib.name:
            continue
        std |= nm_names(["-P", "--target=elf64-x86-64", str(rlib)])
    driver = set()
    for shared in sorted((toolchain / "lib").glob("librustc_driver-*.so")):
        driver |= nm_names([str(shared)])
    return std, driver


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--toolchains",
        nargs="*",
        type=Path,
        default=sorted((Path.home() / ".rustup" / "toolchains").glob("*")),
    )
    parser.add_argument("--output", type=Path, default=OUTPUT)
    options = parser.parse_args()
    std, driver = set(), set()
    for toolchain in options.toolchains:
        more_std, more_driver = toolchain_names(toolchain)
        std |= more_std
        driver |= more_driver
    rng = random.Random(SEED)
    chosen = sorted(std)[:COUNT]
    rest = sorted(driver - std)
    if len(chosen) + len(rest) < COUNT:
        raise SystemExit("only {} Rust names found".format(len(chosen) + len(rest)))
    chosen += rng.sample(rest, COUNT - len(chosen))
    rng.shuffle(chosen)
    data = ("\n".join(chosen) + "\n").encode("ascii")
    options.output.write_bytes(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME))
    print(
        "{}: {} names, {} bytes".format(options.output, len(chosen), options.output.stat().st_size)
    )


if __name__ == "__main__":
    main()
