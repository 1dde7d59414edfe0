#!/usr/bin/env python3
"""Scaling of the modules across threads on a free-threaded CPython (3.14t).

    python3.14t -m pip install . && python3.14t -m bench.free_threaded [--repeat 7]

The names are those of bench/data/corpus.txt and of the real-symbol data
(tests/data/real_*_symbols.txt), each once. Every case runs THREADS Python
threads that start together (a barrier) and is timed from the start to the
end of the last thread, as the best of --repeat rounds (each round times
every case once, in turn). Each thread does at least --min-seconds of work.

1. demangle_many: THREADS threads, each calling demangle_many(part,
   threads=1) on its own 1/THREADS of the names, against one thread calling
   it on the whole list as often: the speed-up of the same work.
2. tolvimer.demangle: THREADS threads, each looping over every name
   (`for name in names: demangle(name)`, the names that demangle), against
   one thread doing one such loop: the throughput of THREADS threads over
   that of one. The interpreter's own control, measured the same way in the
   same run: the loop `for name in names: name.encode()` over the same
   names. The first is expected to scale at least as well as the control.

On an interpreter with the GIL the loops take turns (ratios about 1), and
demangle_many scales only while it demangles without the GIL: the figures
are meant for a free-threaded build. The machine is shared: compare the
ratios of one run, not absolute timings across runs.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time

from bench.batch import names_17k as load_names
from tolvimer import DemangleError, demangle
from tolvimer_tools import demangle_many

THREADS = 4


def demangles(name):
    try:
        demangle(name)
    except DemangleError:
        return False
    return True


def timed(threads, work):
    """Seconds from the start of `threads` threads, each calling
    work(index), to the end of the last."""
    barrier = threading.Barrier(threads + 1)
    errors = []

    def run(index):
        barrier.wait()
        try:
            work(index)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    pool = [threading.Thread(target=run, args=(index,)) for index in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def rounds_for(min_seconds, work):
    """How many times `work` must run to take at least `min_seconds`."""
    start = time.perf_counter()
    work()
    once = max(time.perf_counter() - start, 1e-6)
    return max(1, int(min_seconds / once) + 1)


def demangle_loop(names, rounds):
    def work(_index):
        for _ in range(rounds):
            for name in names:
                demangle(name)

    return work


def encode_loop(names, rounds):
    def work(_index):
        for _ in range(rounds):
            for name in names:
                name.encode()

    return work


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="rounds; the best is kept")
    parser.add_argument(
        "--min-seconds",
        type=float,
        default=0.1,
        help="the least work of one thread in a case (default 0.1)",
    )
    args = parser.parse_args()

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    names = load_names()
    good = [name for name in names if demangles(name)]
    parts = [names[index::THREADS] for index in range(THREADS)]

    # The work of each thread: at least --min-seconds for one thread's share.
    batch_rounds = rounds_for(args.min_seconds, lambda: demangle_many(parts[0], threads=1))
    loop_rounds = rounds_for(args.min_seconds, lambda: demangle_loop(good, 1)(0))
    encode_rounds = rounds_for(args.min_seconds, lambda: encode_loop(good, 1)(0))

    def many_parts(index):
        for _ in range(batch_rounds):
            demangle_many(parts[index], threads=1)

    def many_whole(_index):
        for _ in range(batch_rounds):
            demangle_many(names, threads=1)

    cases = {
        "many, 1 thread, whole list": (1, many_whole),
        f"many, {THREADS} threads, a part each": (THREADS, many_parts),
        "demangle loop, 1 thread": (1, demangle_loop(good, loop_rounds)),
        f"demangle loop, {THREADS} threads": (THREADS, demangle_loop(good, loop_rounds)),
        "encode loop, 1 thread": (1, encode_loop(good, encode_rounds)),
        f"encode loop, {THREADS} threads": (THREADS, encode_loop(good, encode_rounds)),
    }
    best = dict.fromkeys(cases, float("inf"))
    for _ in range(args.repeat):
        for label, (threads, work) in cases.items():
            best[label] = min(best[label], timed(threads, work))

    print(
        f"Python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}; "
        f"{len(names)} names ({len(good)} demangle), best of {args.repeat} rounds"
    )
    for label, seconds in best.items():
        print(f"  {label:<36} {seconds * 1000:9.1f} ms")
    labels = list(cases)
    many = best[labels[0]] / best[labels[1]]
    loop = THREADS * best[labels[2]] / best[labels[3]]
    control = THREADS * best[labels[4]] / best[labels[5]]
    # The cases run different numbers of rounds: the time of one pass over
    # the names compares the call with the loop.
    many_pass = best[labels[0]] / batch_rounds
    loop_pass = best[labels[2]] / loop_rounds
    print(
        f"one pass over the names, 1 thread: demangle_many {many_pass * 1000:.2f} ms "
        f"({batch_rounds} rounds), demangle loop {loop_pass * 1000:.2f} ms ({loop_rounds} rounds): "
        f"{many_pass / loop_pass:.2f}x"
    )
    print(f"demangle_many, {THREADS} threads on a part each against 1 on all: {many:.2f}x")
    print(f"demangle loop, throughput of {THREADS} threads against 1:        {loop:.2f}x")
    print(f"str.encode loop (the control), the same:                  {control:.2f}x")


if __name__ == "__main__":
    main()
