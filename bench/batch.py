#!/usr/bin/env python3
"""Benchmark of tolvimer_tools.demangle_many, the batch call, against a Python
loop of tolvimer.demangle.

    pip install . && python -m bench.batch [--repeat 20] [--cut-over]

(from the repository's root, as every script of bench/).

The names are those of bench/data/corpus.txt and of the real-symbol data
(tests/data/real_*_symbols.txt). One run measures, each as the best of
--repeat rounds (each round times every case once, in turn), and prints the
ratios:

1. distinct names: demangle_many (threads=None, and threads=1) against the
   loop `for name in names: try: demangle(name) except DemangleError: ...`;
2. a profile-like list: the names repeated with a Zipf-like frequency
   (rank k occurs about C/k times, every name at least once; about 4 entries
   per distinct name, shuffled), once as the same str objects (a profiler
   that reuses its names) and once as equal but separate objects (names read
   from text), against the loop over the same list;
3. four Python threads, each calling demangle_many(threads=1) on a quarter
   of the distinct names CALLS_PER_THREAD times, against one thread calling
   it as often on the whole list;
4. the cost per name against a batch UTF-8 round trip (each str encoded to
   UTF-8 and decoded back into a new list), the least that any batch call
   that hands the text to native code must do.

With --cut-over it also times lists of 64 to 32768 distinct names with one
thread, two and four, to place MIN_NAMES_PER_THREAD of src/_scan/batch.cpp.

Timings come from a shared machine: compare the ratios of one run rather
than absolute figures across runs.
"""

from __future__ import annotations

import argparse
import os
import random
import threading
import time
from pathlib import Path

from tolvimer import DemangleError, demangle
from tolvimer_tools import demangle_many

ROOT = Path(__file__).resolve().parent.parent
DATA_FILES = [
    ROOT / "bench" / "data" / "corpus.txt",
    ROOT / "tests" / "data" / "real_v0_symbols.txt",
    ROOT / "tests" / "data" / "real_legacy_symbols.txt",
]
ENTRIES_PER_NAME = 4
CALLS_PER_THREAD = 10


def load_names():
    seen = {}
    for path in DATA_FILES:
        for line in path.read_text(encoding="utf-8").splitlines():
            if line and not line.startswith("#"):
                seen.setdefault(line, None)
    return list(seen)


def fresh_copies(names):
    """Equal strs that are separate objects, as names read from a file are."""
    return [name.encode("utf-8").decode("utf-8") for name in names]


def zipf_profile(names, rng):
    """Every name at least once, rank k about C/k times, ENTRIES_PER_NAME
    entries per name in all; the same objects, shuffled."""
    order = list(names)
    rng.shuffle(order)
    target = ENTRIES_PER_NAME * len(order)
    low, high = 1.0, float(target)
    for _ in range(60):  # bisection on C
        middle = (low + high) / 2
        total = sum(max(1, int(middle / rank)) for rank in range(1, len(order) + 1))
        low, high = (middle, high) if total < target else (low, middle)
    entries = []
    for rank, name in enumerate(order, start=1):
        entries.extend([name] * max(1, int(high / rank)))
    rng.shuffle(entries)
    return entries


def loop(names):
    out = []
    for name in names:
        try:
            out.append(demangle(name))
        except DemangleError:
            out.append(name)
    return out


def round_trip(names):
    return [name.encode("utf-8").decode("utf-8") for name in names]


class Rounds:
    """Times functions in rounds, each function once per round in turn, and
    keeps the best time of each: on a shared machine the load drifts, and
    interleaving exposes every function to the same drift."""

    def __init__(self, repeat):
        self.repeat = repeat
        self.functions = {}

    def add(self, label, function):
        self.functions[label] = function

    def run(self):
        best = dict.fromkeys(self.functions, float("inf"))
        for _ in range(self.repeat):
            for label, function in self.functions.items():
                start = time.perf_counter()
                function()
                best[label] = min(best[label], time.perf_counter() - start)
        return best


def repeat_calls(names):
    for _ in range(CALLS_PER_THREAD):
        demangle_many(names, threads=1)


def in_threads(function, parts):
    """Runs function(part) for each part in a thread of its own, all started
    together."""
    barrier = threading.Barrier(len(parts))

    def run(part):
        barrier.wait()
        function(part)

    threads = [threading.Thread(target=run, args=(part,)) for part in parts]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def row(label, seconds, count, baseline=None, goal=""):
    ratio = "" if baseline is None else "{:6.3f}x".format(seconds / baseline)
    print(
        "{:<58} {:>9.2f} ms {:>8.1f} ns/name {:>8} {}".format(
            label, seconds * 1e3, seconds / count * 1e9, ratio, goal
        )
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--cut-over", action="store_true")
    options = parser.parse_args()
    repeat = options.repeat

    names = load_names()
    assert demangle_many(names) == loop(names)
    rng = random.Random(20260611)
    profile = zipf_profile(names, rng)
    profile_copies = fresh_copies(profile)
    assert demangle_many(profile_copies) == loop(profile)
    print(
        "{} distinct names, profile of {} entries; {} cores available; best of {}".format(
            len(names), len(profile), cores(), repeat
        )
    )
    print()

    quarters = [names[i::4] for i in range(4)]
    rounds = Rounds(repeat)
    rounds.add("loop", lambda: loop(names))
    for threads in (None, 1, 2, 4):
        rounds.add(
            ("distinct", threads), lambda threads=threads: demangle_many(names, threads=threads)
        )
    rounds.add("profile loop", lambda: loop(profile))
    for label, entries in (("same objects", profile), ("separate objects", profile_copies)):
        for threads in (None, 1):
            rounds.add(
                (label, threads),
                lambda entries=entries, threads=threads: demangle_many(entries, threads=threads),
            )
    # Throughput in a steady state: each thread makes CALLS_PER_THREAD
    # calls, so that starting the Python threads weighs little.
    rounds.add("one thread", lambda: repeat_calls(names))
    rounds.add("four threads", lambda: in_threads(repeat_calls, quarters))
    rounds.add("round trip", lambda: round_trip(names))
    best = rounds.run()

    distinct_loop = best["loop"]
    row("distinct: Python loop of tolvimer.demangle", distinct_loop, len(names))
    goals = {None: "goal <= 0.5x on >= 4 cores", 1: "goal <= 0.9x"}
    for threads in (None, 1, 2, 4):
        row(
            "distinct: demangle_many(threads={})".format(threads),
            best["distinct", threads],
            len(names),
            distinct_loop,
            goals.get(threads, ""),
        )
    print()

    profile_loop = best["profile loop"]
    row("profile: Python loop", profile_loop, len(profile))
    for label in ("same objects", "separate objects"):
        for threads in (None, 1):
            goal = "goal <= 0.15x" if (label, threads) == ("same objects", None) else ""
            row(
                "profile, {}: demangle_many(threads={})".format(label, threads),
                best[label, threads],
                len(profile),
                profile_loop,
                goal,
            )
    print()

    whole = best["one thread"]
    four = best["four threads"]
    calls = CALLS_PER_THREAD * len(names)
    row("one thread, the whole list, threads=1, {} calls".format(CALLS_PER_THREAD), whole, calls)
    row("four Python threads, a quarter each, threads=1", four, calls)
    print("    throughput of four threads: {:.2f}x one thread (goal >= 1.6x)".format(whole / four))
    print()

    trip = best["round trip"]
    row("UTF-8 round trip of each name (distinct names)", trip, len(names))
    for threads in (None, 1):
        row(
            "demangle_many(threads={}) against the round trip".format(threads),
            best["distinct", threads],
            len(names),
            trip,
        )

    if options.cut_over:
        print()
        print("cut-over: one thread against two and four, distinct names, single calls")
        for count in (64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768):
            part = (names * (count // len(names) + 1))[:count]
            part = (
                ["{}.{}".format(name, i) for i, name in enumerate(part)]
                if count > len(names)
                else part
            )
            # Single calls, each timed on its own: the best of many rounds
            # leaves out the calls that a busy machine delayed.
            rounds = Rounds(max(repeat, 200000 // count))
            for threads in (1, 2, 4):
                rounds.add(
                    threads, lambda threads=threads, part=part: demangle_many(part, threads=threads)
                )
            timed = rounds.run()
            print(
                "    {:>6} names: {:8.1f} us one, two/one {:.2f}, four/one {:.2f}".format(
                    count, timed[1] * 1e6, timed[2] / timed[1], timed[4] / timed[1]
                )
            )


if __name__ == "__main__":
    main()
