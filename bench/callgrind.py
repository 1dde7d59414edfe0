#!/usr/bin/env python3
"""Instructions the demangler core executes per symbol and per input byte.

    python -m bench.callgrind [--build-dir DIR] [--corpus FILE] [--keep DIR] [--python]

(from the repository's root, as every script of bench/).

Wall time on a shared machine is noisy; the number of instructions executed
is not. This script builds the core benchmark (bench/core_bench.cpp, with
CMake, as bench/run.py does), splits the corpus (bench/data/corpus.txt by
default) by scheme, v0 lines (prefix `_R`, `R` or `__R`) from legacy lines
(`_ZN`, `ZN`, `__ZN`), and runs core_bench's one-pass modes
(`--only one_pass_alternate` and `--only one_pass_plain`: recognition and
rendering through the front door, as the module runs them) over each part
under `valgrind --tool=callgrind`. It prints the instructions per symbol and
per input byte of each scheme and form.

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

With --python it also counts, the same way, the instructions of one call
from Python over the whole corpus: the installed tolvimer.demangle in both
forms (demangle(s) and demangle(s, include_hash=True)) and the two floors of
bench/run.py called the same two ways (the no-op call, and the UTF-8 round
trip: a call that converts the str to UTF-8 and builds a str back, the
least any demangler must do). The interpreter running this script runs a
loop over the corpus, 1, 2 and 3 times, under callgrind (with a fixed hash
seed and the garbage collector off); the cost of a loop without a call is
taken off each figure. It prints demangle against the round trip beside
the goal of at most 2.5 times in both forms, as a count of instructions
that does not drift with the machine's load (bench/run.py gives the time).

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
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from bench import run as run_bench

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CORPUS = HERE / "data" / "corpus.txt"

GOAL_ROUND_TRIP_RATIO = 2.5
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


def build(build_dir: Path, jobs: int, floor: bool) -> Path:
    """core_bench (and the floor extension for --python), built as bench/run.py
    builds them; returns the core_bench executable."""
    targets = ["core_bench"] + (["tolvimer_bench_floor"] if floor else [])
    return run_bench.build(build_dir, jobs, targets) / "bench" / "core_bench"


def instructions(out_file: Path) -> int:
    """The total instruction count of a callgrind output file."""
    text = out_file.read_text()
    found = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.MULTILINE)
    if found is None:
        sys.exit("callgrind: no total in %s" % out_file)
    return int(found.group(1))


def run_one(exe: Path, corpus: Path, form: str, repeats: int, out_file: Path):
    """Runs core_bench under callgrind; returns (instructions, symbols, input bytes)."""
    command = [
        "valgrind",
        "--tool=callgrind",
        "--callgrind-out-file=%s" % out_file,
        str(exe),
        str(corpus),
        "--only",
        "one_pass_" + form,
        "--repeats",
        str(repeats),
    ]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit("callgrind: failed: " + " ".join(command))
    header = [line.split() for line in result.stdout.splitlines() if line.startswith("corpus ")]
    if not header:
        sys.exit("callgrind: core_bench printed no corpus line: " + " ".join(command))
    return instructions(out_file), int(header[0][1]), int(header[0][2])


# Run by the interpreter under callgrind: LOOP PASSES CORPUS FLOOR_PATH.
PYTHON_LOOP = """
import gc, importlib.util, sys
loop, passes, corpus, floor_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
symbols = [line for line in open(corpus, encoding="utf-8").read().splitlines() if line]
function, form = loop.split(" ")
if function == "demangle":
    import tolvimer
    f = tolvimer.demangle
elif function != "empty":
    module_spec = importlib.util.spec_from_file_location("tolvimer_bench_floor", floor_path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    f = getattr(module, function)


def run(f, symbols, passes):
    # Inside a function, so that the loop runs on local variables.
    if function == "empty":
        for _ in range(passes):
            for s in symbols:
                pass
    elif form == "positional":
        for _ in range(passes):
            for s in symbols:
                f(s)
    else:
        for _ in range(passes):
            for s in symbols:
                f(s, include_hash=True)


gc.disable()
run(f if function != "empty" else None, symbols, passes)
print(len(symbols))
"""

PYTHON_LOOPS = (
    "demangle positional",
    "demangle keyword",
    "round_trip positional",
    "round_trip keyword",
    "identity positional",
    "identity keyword",
    "empty positional",
)


def run_python(loop: str, passes: int, corpus: Path, floor_path: Path, out_file: Path):
    """Runs one loop of PYTHON_LOOP under callgrind; returns (instructions, symbols)."""
    command = [
        "valgrind",
        "--tool=callgrind",
        "--callgrind-out-file=%s" % out_file,
        sys.executable,
        "-c",
        PYTHON_LOOP,
        loop,
        str(passes),
        str(corpus),
        str(floor_path),
    ]
    result = subprocess.run(
        command, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"}
    )
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit("callgrind: failed: %s (%d passes)" % (loop, passes))
    return instructions(out_file), int(result.stdout.split()[-1])


def per_pass(counts, what):
    """Instructions of one pass from the counts of 1, 2 and 3 passes."""
    one = (counts[2] - counts[0]) / 2
    check = counts[1] - counts[0]
    if abs(check - one) > max(1000, one * 1e-3):
        print("  warning: %s: one added pass costs %d or %.0f instructions" % (what, check, one))
    return one


def main():
    parser = argparse.ArgumentParser(
        description="Instruction counts of the core per scheme (callgrind)."
    )
    parser.add_argument("--corpus", type=Path, default=CORPUS, help="symbols, one per line")
    parser.add_argument("--build-dir", type=Path, help="CMake build directory to use and keep")
    parser.add_argument(
        "--keep", type=Path, metavar="DIR", help="keep the callgrind output files here"
    )
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument(
        "--python",
        action="store_true",
        help="also count a call of the installed tolvimer.demangle against the floors",
    )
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
        exe = build(build_dir, args.jobs, floor=args.python)
        floor_path = None
        if args.python:
            found = [
                p
                for p in sorted((build_dir / "bench" / "floor").glob("tolvimer_bench_floor*"))
                if p.suffix in (".so", ".pyd")
            ]
            if not found:
                sys.exit(
                    "callgrind: the floor extension was not built (no Python development files?)"
                )
            floor_path = found[0]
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
                        runs[scheme, form, repeats] = pool.submit(
                            run_one, exe, part, form, repeats, out_file
                        )
            if args.python:
                for loop in PYTHON_LOOPS:
                    for passes in REPEATS:
                        out_file = out_dir / (
                            "callgrind.out.python.%s.%d" % (loop.replace(" ", "."), passes)
                        )
                        runs["python", loop, passes] = pool.submit(
                            run_python, loop, passes, args.corpus.resolve(), floor_path, out_file
                        )
        results = {key: future.result() for key, future in runs.items()}
        if args.keep:
            for path in args.keep.glob(
                "callgrind.out.*.[12]"
            ):  # keep the runs with the most passes
                path.unlink()

    try:
        shown = args.corpus.resolve().relative_to(ROOT)
    except ValueError:
        shown = args.corpus
    print(
        "corpus: %s (%d v0 and %d legacy symbols%s)"
        % (
            shown,
            len(parts["v0"]),
            len(parts["legacy"]),
            ", %d other lines left out" % skipped if skipped else "",
        )
    )
    print(
        "instructions of one pass of core_bench's one-pass mode (recognition and rendering"
        " as the module runs them), fixed work subtracted"
    )
    print()
    print(
        "  %-7s %-10s %8s %10s %14s %14s"
        % ("scheme", "form", "symbols", "bytes", "instr/symbol", "instr/byte")
    )
    for scheme in parts:
        for form in FORMS:
            if (scheme, form, 1) not in results:
                continue
            counts = [results[scheme, form, r][0] for r in REPEATS]
            _, symbols, input_bytes = results[scheme, form, 1]
            one_pass = per_pass(counts, "%s %s" % (scheme, form))
            print(
                "  %-7s %-10s %8d %10d %14.0f %14.2f"
                % (scheme, form, symbols, input_bytes, one_pass / symbols, one_pass / input_bytes)
            )
    if args.python:
        import tolvimer

        per_call = {}
        for loop in PYTHON_LOOPS:
            counts = [results["python", loop, r][0] for r in REPEATS]
            symbols = results["python", loop, 1][1]
            per_call[loop] = per_pass(counts, "python " + loop) / symbols
        empty = per_call.pop("empty positional")
        per_call = {loop: value - empty for loop, value in per_call.items()}
        print()
        print("Python %s, tolvimer from %s" % (platform.python_version(), tolvimer.__file__))
        print(
            "instructions per call over the whole corpus (%d symbols), the loop's own cost (%.0f) taken off"
            % (symbols, empty)
        )
        print()
        print("  %-30s %14s %14s" % ("", "demangle(s)", "include_hash=True"))
        for label, function in (
            ("demangle", "demangle"),
            ("UTF-8 round trip", "round_trip"),
            ("no-op call", "identity"),
        ):
            print(
                "  %-30s %14.0f %14.0f"
                % (label, per_call[function + " positional"], per_call[function + " keyword"])
            )
        ratios = [
            per_call["demangle " + form] / per_call["round_trip " + form]
            for form in ("positional", "keyword")
        ]
        print(
            "  %-30s %13.2fx %13.2fx   goal <= %.1fx: %s"
            % (
                "demangle / round trip",
                ratios[0],
                ratios[1],
                GOAL_ROUND_TRIP_RATIO,
                "met" if max(ratios) <= GOAL_ROUND_TRIP_RATIO else "MISSED",
            )
        )
    if args.keep:
        print()
        print("callgrind output of the runs with the most passes kept in %s" % args.keep)


if __name__ == "__main__":
    main()
