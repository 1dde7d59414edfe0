#!/usr/bin/env python3
"""Benchmark of tolvimer: the Python call against its floor, and the core.

    pip install . && python -m bench.run      (from the repository's root)

Measures, in one run and over the same corpus (bench/data/corpus.txt):

1. the time per call of the installed tolvimer.demangle, in the alternate
   form (demangle(s)) and the plain form (demangle(s, include_hash=True)),
   over every real symbol of the corpus and over synthetic worst cases;
2. the floor: a no-op function of a tiny stable-ABI extension with the same
   calling convention (positional tuple plus keyword dictionary), which
   returns its argument, called the same two ways;
3. the round trip: a function of the same extension that matches its
   arguments as demangle does, converts the str to UTF-8 and builds a str
   back from those bytes, the least any demangler must do; called the same
   two ways;
4. with --baseline SO, another build of the module (tolvimer.abi3.so of an
   earlier version, say) loaded beside the installed one and timed the same
   two ways, so that before and after come from one run;
5. the C++ core alone (bench/core_bench.cpp): symbols per second and input
   MB/s for recognition, rendering, and both.

The instruction counts of the core come from bench/callgrind.py
(`python -m bench.callgrind`).

The floor extension and core_bench are built here with CMake, into a
temporary directory unless --build-dir is given. Note that core_bench is
built from this checkout, while the Python figures are those of the
tolvimer that is installed.

Python timing: each symbol is timed in a batch of calls (10 per loop
iteration, unrolled) and the harness overhead, measured with the same loop
without a call, is subtracted; the per-symbol times of one repeat give a
median, and the figure shown is the median of those medians over the
repeats. "mean" is the plain average over the corpus (total / symbols).
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tests.support.worst_cases import worst_cases

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CORPUS = HERE / "data" / "corpus.txt"

UNROLL = 10
GOAL_RATIO = 3.0
GOAL_ROUND_TRIP_RATIO = 2.5
GOAL_CORE_MBPS = 400.0


def build(build_dir: Path, jobs: int, targets=("core_bench", "tolvimer_bench_floor")) -> Path:
    """Configures the benchmarks in `build_dir` and builds `targets` (the
    core benchmark and the floor extension); bench/callgrind.py uses it too."""
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("bench: cmake is needed to build the floor extension and core_bench")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = [
        cmake,
        "-S",
        str(ROOT),
        "-B",
        str(build_dir),
        *generator,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTOLVIMER_BENCH=ON",
        "-DTOLVIMER_PYTHON=OFF",
        "-DPython_EXECUTABLE=" + sys.executable,
    ]
    for command in (
        configure,
        [cmake, "--build", str(build_dir), "--parallel", str(jobs), "--target", *targets],
    ):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            sys.exit("bench: the build failed: " + " ".join(command))
    return build_dir


def load_extension(name: str, path: Path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def load_floor(build_dir: Path):
    found = sorted((build_dir / "bench" / "floor").glob("tolvimer_bench_floor*"))
    found = [p for p in found if p.suffix in (".so", ".pyd")]
    if not found:
        sys.exit("bench: the floor extension was not built (no Python development files?)")
    return load_extension("tolvimer_bench_floor", found[0])


def make_timer(call: str, catch: bool = False):
    """A function (f, s, loops) -> seconds for loops * UNROLL executions of
    `call` (a statement using f and s)."""
    if catch:
        body = "".join(
            "        try:\n            %s\n        except ValueError:\n            pass\n" % call
            for _ in range(UNROLL)
        )
    else:
        body = "        " + "; ".join([call] * UNROLL) + "\n"
    source = (
        "def timed(f, s, loops, clock):\n"
        "    r = range(loops)\n"
        "    t0 = clock()\n"
        "    for _ in r:\n" + body + "    return clock() - t0\n"
    )
    namespace = {}
    exec(compile(source, "<bench>", "exec"), namespace)
    timed = namespace["timed"]
    return lambda f, s, loops: timed(f, s, loops, time.perf_counter)


POSITIONAL = make_timer("f(s)")
KEYWORD = make_timer("f(s, include_hash=True)")
EMPTY = make_timer("s")


def harness_overhead(loops: int, rounds: int = 2001) -> float:
    """Seconds per batch of the loop and the clock alone."""
    return statistics.median(EMPTY(None, "x", loops) for _ in range(rounds))


def time_corpus(demangle, floor, round_trip, baseline, symbols, repeats, loops):
    variants = [
        ("demangle alternate", demangle, POSITIONAL),
        ("demangle plain", demangle, KEYWORD),
        ("floor positional", floor, POSITIONAL),
        ("floor keyword", floor, KEYWORD),
        ("round trip positional", round_trip, POSITIONAL),
        ("round trip keyword", round_trip, KEYWORD),
    ]
    if baseline is not None:
        variants += [
            ("baseline alternate", baseline, POSITIONAL),
            ("baseline plain", baseline, KEYWORD),
        ]
    calls = loops * UNROLL
    medians = {name: [] for name, _, _ in variants}
    means = {name: [] for name, _, _ in variants}
    for _ in range(repeats):
        overhead = harness_overhead(loops)
        per_symbol = {name: [] for name, _, _ in variants}
        for s in symbols:
            # The variants of one symbol run back to back, so that a change
            # of clock rate affects them alike.
            for name, f, timer in variants:
                per_symbol[name].append((timer(f, s, loops) - overhead) / calls)
        for name in medians:
            medians[name].append(statistics.median(per_symbol[name]))
            means[name].append(statistics.fmean(per_symbol[name]))
    return medians, means


def time_case(demangle, floor, symbol, repeats):
    timers = {
        "alternate": make_timer("f(s)", catch=True),
        "plain": make_timer("f(s, include_hash=True)", catch=True),
    }
    results = {}
    for form, timer in timers.items():
        loops = 1
        while timer(demangle, symbol, loops) < 0.005 and loops < 1 << 20:
            loops *= 2
        overhead = harness_overhead(loops, rounds=51)
        results[form] = statistics.median(
            (timer(demangle, symbol, loops) - overhead) / (loops * UNROLL) for _ in range(repeats)
        )
    floor_time = statistics.median(
        (POSITIONAL(floor, symbol, 1000) - harness_overhead(1000, 11)) / (1000 * UNROLL)
        for _ in range(repeats)
    )
    return results, floor_time


def run_core(build_dir: Path, repeats: int, tmp: Path):
    cases_file = tmp / "cases.txt"
    cases_file.write_text(
        "".join("%s\t%s\n" % (c.name.replace(" ", "_"), c.symbol) for c in worst_cases()),
        encoding="utf-8",
    )
    exe = build_dir / "bench" / ("core_bench.exe" if os.name == "nt" else "core_bench")
    out = subprocess.run(
        [str(exe), str(CORPUS), "--repeats", str(max(repeats, 15)), "--cases", str(cases_file)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    corpus, modes, core_cases = None, {}, []
    for line in out.splitlines():
        fields = line.split()
        if fields[0] == "corpus":
            corpus = tuple(int(x) for x in fields[1:])
        elif fields[0] == "mode":
            modes[fields[1]] = tuple(float(x) for x in fields[2:])
        elif fields[0] == "case":
            core_cases.append(
                (fields[1].replace("_", " "), float(fields[2]), int(fields[3]), int(fields[4]))
            )
    return corpus, modes, core_cases


def ns(seconds: float) -> str:
    return "%8.1f ns" % (seconds * 1e9)


def spread(values) -> str:
    return "[%.1f .. %.1f]" % (min(values) * 1e9, max(values) * 1e9)


def main():
    parser = argparse.ArgumentParser(
        description="Benchmark tolvimer against its floor; time the core."
    )
    parser.add_argument(
        "--repeats", type=int, default=7, help="repeats of each measurement (default 7)"
    )
    parser.add_argument(
        "--loops",
        type=int,
        default=5,
        help="loop iterations of %d calls per symbol and timing (default 5)" % UNROLL,
    )
    parser.add_argument("--build-dir", type=Path, help="CMake build directory to use and keep")
    parser.add_argument(
        "--limit", type=int, help="use only the first N corpus symbols (quick runs)"
    )
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument(
        "--baseline",
        type=Path,
        metavar="SO",
        help="another build of the module to time beside the installed one",
    )
    args = parser.parse_args()

    import tolvimer

    symbols = [line for line in CORPUS.read_text(encoding="utf-8").splitlines() if line]
    if args.limit:
        symbols = symbols[: args.limit]
    baseline = None
    if args.baseline:
        baseline = load_extension("tolvimer", args.baseline.resolve()).demangle
    for s in symbols:
        # Every corpus symbol demangles: the timings never see an exception.
        expected = tolvimer.demangle(s)
        if baseline is not None and baseline(s) != expected:
            sys.exit("bench: the baseline demangles %s differently" % s)

    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="tolvimer-bench-") as tmp:
        build_dir = args.build_dir or Path(tmp) / "build"
        print("building the floor extension and core_bench in %s ..." % build_dir, flush=True)
        build(build_dir, args.jobs)
        floor_module = load_floor(build_dir)

        print("tolvimer: %s" % tolvimer.__file__)
        if args.baseline:
            print("baseline: %s" % args.baseline)
        print(
            "Python %s (%s), %s, %d CPUs"
            % (platform.python_version(), sys.executable, platform.machine(), os.cpu_count() or 0)
        )
        print("corpus: %s, %d symbols" % (CORPUS.relative_to(ROOT), len(symbols)))
        print(
            "repeats: %d; per symbol and timing %d calls" % (args.repeats, args.loops * UNROLL),
            flush=True,
        )

        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            medians, means = time_corpus(
                tolvimer.demangle,
                floor_module.identity,
                floor_module.round_trip,
                baseline,
                symbols,
                args.repeats,
                args.loops,
            )
            worst = [
                (c, time_case(tolvimer.demangle, floor_module.identity, c.symbol, args.repeats))
                for c in worst_cases()
            ]
        finally:
            if gc_was_enabled:
                gc.enable()
        corpus, modes, core_cases = run_core(build_dir, args.repeats, Path(tmp))

    med = {k: statistics.median(v) for k, v in medians.items()}
    print()
    print(
        "Python, per call over the corpus (median symbol; median of %d repeats [spread]; mean)"
        % args.repeats
    )
    for name in medians:
        print(
            "  %-22s %s %-18s mean %s"
            % (name, ns(med[name]), spread(medians[name]), ns(statistics.median(means[name])))
        )

    def ratio(numerator, denominator, figures=medians):
        # Per repeat, then the median over the repeats.
        return statistics.median(a / f for a, f in zip(figures[numerator], figures[denominator]))

    ratio_alt = ratio("demangle alternate", "floor positional")
    ratio_plain = ratio("demangle plain", "floor keyword")
    print(
        "  overhead factor, demangle / floor (median symbol): alternate %.2fx, plain %.2fx"
        "   goal <= %.1fx: %s"
        % (
            ratio_alt,
            ratio_plain,
            GOAL_RATIO,
            "met" if max(ratio_alt, ratio_plain) <= GOAL_RATIO else "MISSED",
        )
    )
    print(
        "  floor / round trip (median symbol): positional %.2fx, keyword %.2fx"
        % (
            ratio("floor positional", "round trip positional"),
            ratio("floor keyword", "round trip keyword"),
        )
    )
    forms = (
        ("alternate", "demangle alternate", "round trip positional", "baseline alternate"),
        ("plain", "demangle plain", "round trip keyword", "baseline plain"),
    )
    print("  %-44s %14s %14s" % ("", "median symbol", "corpus mean"))
    worst_ratio = 0.0
    for form, mine, trip, _ in forms:
        by_median, by_mean = ratio(mine, trip), ratio(mine, trip, means)
        worst_ratio = max(worst_ratio, by_median, by_mean)
        print("  %-44s %13.2fx %13.2fx" % ("demangle / round trip, " + form, by_median, by_mean))
    print(
        "  goal: demangle <= %.1fx the round trip in both forms: %s"
        % (GOAL_ROUND_TRIP_RATIO, "met" if worst_ratio <= GOAL_ROUND_TRIP_RATIO else "MISSED")
    )
    if baseline is not None:
        for form, mine, trip, theirs in forms:
            print(
                "  %-44s %13.3fx %13.3fx"
                % ("installed / baseline, " + form, ratio(mine, theirs), ratio(mine, theirs, means))
            )
            print(
                "  %-44s %13.2fx %13.2fx"
                % (
                    "baseline / round trip, " + form,
                    ratio(theirs, trip),
                    ratio(theirs, trip, means),
                )
            )

    print()
    print("Python, synthetic worst cases (median per call)")
    for case, (results, floor_time) in worst:
        print(
            "  %-28s %6d bytes  alternate %s  plain %s  (%.0fx the floor)"
            % (
                case.name,
                len(case.symbol),
                ns(results["alternate"]).strip(),
                ns(results["plain"]).strip(),
                results["alternate"] / floor_time,
            )
        )

    symbols_n, input_bytes, output_bytes = corpus
    print()
    print(
        "C++ core, one core, %d symbols, %.2f MB in, %.2f MB out (median of %d passes, and the best)"
        % (symbols_n, input_bytes / 1e6, output_bytes / 1e6, max(args.repeats, 15))
    )
    labels = [
        ("recognize", "recognition alone"),
        ("render_alternate", "rendering alone, alternate"),
        ("render_plain", "rendering alone, plain"),
        ("full_alternate", "both as two steps, alternate"),
        ("full_plain", "both as two steps, plain"),
        ("one_pass_alternate", "both as the module, alternate"),
        ("one_pass_plain", "both as the module, plain"),
    ]
    for key, label in labels:
        seconds, best = modes[key][0], modes[key][1]
        print(
            "  %-36s %9.0f symbols/s %8.1f MB/s %7.1f ns/symbol  (best pass %6.1f MB/s)"
            % (
                label,
                symbols_n / seconds,
                input_bytes / seconds / 1e6,
                seconds / symbols_n * 1e9,
                input_bytes / best / 1e6,
            )
        )
    core_mbps = (
        min(input_bytes / modes["one_pass_alternate"][0], input_bytes / modes["one_pass_plain"][0])
        / 1e6
    )
    print(
        "  core throughput (recognition + rendering as the module runs them, slower form):"
        " %.1f MB/s   goal >= %.0f MB/s: %s"
        % (core_mbps, GOAL_CORE_MBPS, "met" if core_mbps >= GOAL_CORE_MBPS else "MISSED")
    )
    for name, seconds, in_bytes, out_bytes in core_cases:
        print(
            "  case %-31s %s per call (%d bytes in, %d out)"
            % (name, ns(seconds), in_bytes, out_bytes)
        )
    print()
    print("total time %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
