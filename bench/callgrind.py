#!/usr/bin/env python3
"""Instructions the demangler core executes per symbol and per input byte.

    python bench/callgrind.py [--build-dir DIR] [--corpus FILE] [--keep DIR]

Wall time on a shared machine is noisy; the number of instructions executed
is not. This script builds the core benchmark (bench/core_bench.cpp, with
CMake, as bench/run.py does), splits the corpus (bench/data/corpus.txt by
default) by scheme, v0 lines (prefix `_R`, `R` or `__R`) from legacy lines
(`_ZN`, `ZN`, `__ZN`), and runs core_bench's one-pass modes
(`--only one_pass_alternate` and `--only one_pass_plain`: recognition and
rendering as the module runs them) over each part under
`valgrind --tool=callgrind`. It prints the instructions per symbol and per
input byte of each scheme and form beside the goals: at most 18
instructions per byte for v0 and at most 8 for legacy.

Isolating the core's cost: a core_bench run does fixed work besides the
timed passes (loading the program, reading the file, one recognition and
rendering of every symbol to count the output bytes, printing), and with
`--repeats R` it makes R + 1 identical passes over the symbols (a warm-up
and R timed ones). Each part is therefore run with R = 1, 2 and 3; the
fixed work is the same in all three runs, so the difference between the
counts of two runs is exactly the passes added, and the cost of one pass is
(I(3) - I(1)) / 2. The script checks that I(2) - I(1) agrees with that
(instruction counts are deterministic, so they agree to within a few
instructions). What remains in a pass besides the core is the loop over the
symbols, the construction of the output buffer for each call (a few stores,
as the module does it too) and two clock reads per pass: a few instructions
per symbol against thousands.

With --keep DIR the callgrind output files of the R = 3 runs are kept there
for callgrind_annotate (they hold the fixed work as well; build with
-DCMAKE_CXX_FLAGS=-g in --build-dir for line-level detail).

This is a benchmark, not a test: it reports and never fails on a missed
goal.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CORPUS = HERE / "data" / "corpus.txt"

GOALS = {"v0": 18.0, "legacy": 8.0}  # instructions per input byte
FORMS = ("alternate", "plain")
REPEATS = (1, 2, 3)


def scheme_of(line: str):
    for prefix in ("_R", "R", "__R"):
        if line.startswith(prefix):
            return "v0"
    for prefix in ("_ZN", "ZN", "__ZN"):
        if line.startswith(prefix):
            return "legacy"
    return None


def build(build_dir: Path, jobs: int) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("callgrind: cmake is needed to build core_bench")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for command in ([cmake, "-S", str(ROOT), "-B", str(build_dir), *generator,
                     "-DCMAKE_BUILD_TYPE=Release", "-DTOLVIMER_BENCH=ON", "-DTOLVIMER_PYTHON=OFF"],
                    [cmake, "--build", str(build_dir), "--parallel", str(jobs), "--target", "core_bench"]):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            sys.exit("callgrind: the build failed: " + " ".join(command))
    return build_dir / "bench" / "core_bench"


def instructions(out_file: Path) -> int:
    """The total instruction count of a callgrind output file."""
    text = out_file.read_text()
    found = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.MULTILINE)
    if found is None:
        sys.exit("callgrind: no total in %s" % out_file)
    return int(found.group(1))


def run_one(exe: Path, corpus: Path, form: str, repeats: int, out_file: Path):
    """Runs core_bench under callgrind; returns (instructions, symbols, input bytes)."""
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out_file,
               str(exe), str(corpus), "--only", "one_pass_" + form, "--repeats", str(repeats)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit("callgrind: failed: " + " ".join(command))
    header = [line.split() for line in result.stdout.splitlines() if line.startswith("corpus ")]
    if not header:
        sys.exit("callgrind: core_bench printed no corpus line: " + " ".join(command))
    return instructions(out_file), int(header[0][1]), int(header[0][2])


def main():
    parser = argparse.ArgumentParser(description="Instruction counts of the core per scheme (callgrind).")
    parser.add_argument("--corpus", type=Path, default=CORPUS, help="symbols, one per line")
    parser.add_argument("--build-dir", type=Path, help="CMake build directory to use and keep")
    parser.add_argument("--keep", type=Path, metavar="DIR", help="keep the callgrind output files here")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("callgrind: valgrind is needed (apt-get install valgrind)")

    parts = {"v0": [], "legacy": []}
    skipped = 0
    for line in args.corpus.read_text(encoding="utf-8").splitlines():
        scheme = scheme_of(line)
        if scheme is None:
            skipped += line != ""
        else:
            parts[scheme].append(line)

    with tempfile.TemporaryDirectory(prefix="tolvimer-callgrind-") as tmp:
        tmp = Path(tmp)
        build_dir = args.build_dir or tmp / "build"
        print("building core_bench in %s ..." % build_dir, flush=True)
        exe = build(build_dir, args.jobs)
        out_dir = args.keep or tmp
        out_dir.mkdir(parents=True, exist_ok=True)

        runs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for scheme, lines in parts.items():
                if not lines:
                    continue
                part = tmp / ("%s.txt" % scheme)
                part.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
                for form in FORMS:
                    for repeats in REPEATS:
                        out_file = out_dir / ("callgrind.out.%s.%s.%d" % (scheme, form, repeats))
                        runs[scheme, form, repeats] = pool.submit(run_one, exe, part, form, repeats, out_file)
        results = {key: future.result() for key, future in runs.items()}
        if args.keep:
            for path in args.keep.glob("callgrind.out.*.[12]"):
                path.unlink()

    try:
        shown = args.corpus.resolve().relative_to(ROOT)
    except ValueError:
        shown = args.corpus
    print("corpus: %s (%d v0 and %d legacy symbols%s)"
          % (shown, len(parts["v0"]), len(parts["legacy"]),
             ", %d other lines left out" % skipped if skipped else ""))
    print("instructions of one pass of core_bench's one-pass mode (recognition and rendering"
          " as the module runs them), fixed work subtracted")
    print()
    print("  %-7s %-10s %8s %10s %14s %14s %10s  %s"
          % ("scheme", "form", "symbols", "bytes", "instr/symbol", "instr/byte", "goal", ""))
    for scheme in parts:
        for form in FORMS:
            if (scheme, form, 1) not in results:
                continue
            counts = [results[scheme, form, r][0] for r in REPEATS]
            _, symbols, input_bytes = results[scheme, form, 1]
            per_pass = (counts[2] - counts[0]) / 2
            check = counts[1] - counts[0]
            if abs(check - per_pass) > max(1000, per_pass * 1e-4):
                print("  warning: %s %s: one added pass costs %d or %.0f instructions"
                      % (scheme, form, check, per_pass))
            per_byte = per_pass / input_bytes
            goal = GOALS[scheme]
            print("  %-7s %-10s %8d %10d %14.0f %14.2f %10s  %s"
                  % (scheme, form, symbols, input_bytes, per_pass / symbols, per_byte,
                     "<= %g" % goal, "met" if per_byte <= goal else "MISSED"))
    if args.keep:
        print()
        print("callgrind output of the runs with 4 passes kept in %s" % args.keep)


if __name__ == "__main__":
    main()
