#!/usr/bin/env python3
"""Benchmark of tolvimer_tools.demangle_many, the batch call, against a Python
loop of tolvimer.demangle, on FRESH calls: every figure comes from a process
of its own that makes one call (a tool symbolizes one binary), so that the
cost of fresh memory is counted.

    pip install . && python -m bench.batch [--rounds 5] [--against OTHER_PYTHON]
    python -m bench.batch --cut-over     # where a call starts a second thread

(from the repository's root, as every script of bench/).

With --against, every measurement also runs in OTHER_PYTHON (say a virtual
environment with an older build installed), interleaved with this one, so
that both columns come from the same run on the same machine load.

The lists:
  64k      65,536 distinct real symbols (bench/data/names_64k.txt.xz, made by
           tools/gen_batch_names.py from the Rust toolchain's libraries),
           falling back to the 17k list when the file is missing;
  17k      bench/data/corpus.txt and tests/data/real_*_symbols.txt;
  profile  the 64k names repeated with a Zipf-like frequency (rank k about
           C/k times, every name at least once, 4 entries per name), the
           same str objects, shuffled;
  big      --big distinct legacy names (3,000,000 by default), each three
           times (the same objects), shuffled.

Each child process prints one measurement; each figure is the best of
--rounds children (the median for memory and waits), and the ratios are
taken between figures of the same interpreter. The goals:

  1. threads=None at most 0.5x the loop on distinct names (4 cores or more);
     threads=1 at most 0.9x; threads=None never slower than threads=1;
  2. the profile list at most 0.15x the loop;
  3. four Python threads, each making one call (threads=1) on a quarter of
     the 64k names, at least 1.6x the throughput of one thread making one
     call on all of them (a GIL build);
  4. another Python thread that wakes every 5 ms waits at most 50 ms more
     than that while a call runs;
  5. Ctrl-C (SIGINT sent by this process) stops a call within 0.1 s;
  6. on lists with repeats, the call's peak memory (growth of the peak
     resident set over the call) at most the loop's.

Timings come from a shared machine: compare the ratios of one run rather
than absolute figures across runs.
"""

from __future__ import annotations

import argparse
import json
import lzma
import marshal
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NAMES_64K = ROOT / "bench" / "data" / "names_64k.txt.xz"
DATA_FILES = [
    ROOT / "bench" / "data" / "corpus.txt",
    ROOT / "tests" / "data" / "real_v0_symbols.txt",
    ROOT / "tests" / "data" / "real_legacy_symbols.txt",
]
ENTRIES_PER_NAME = 4
TICK = 0.005  # the waking thread's period
INTERRUPT_AFTER = 1.0  # seconds into the call when SIGINT is sent


# ---------------------------------------------------------------------------
# The lists (built in the child processes)


def names_17k():
    seen = {}
    for path in DATA_FILES:
        for line in path.read_text(encoding="utf-8").splitlines():
            if line and not line.startswith("#"):
                seen.setdefault(line, None)
    return list(seen)


def names_64k():
    if not NAMES_64K.exists():
        return names_17k()
    text = lzma.decompress(NAMES_64K.read_bytes()).decode("ascii")
    return text.split("\n")[:-1]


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


def big_list(count):
    """`count` distinct legacy names, each three times, shuffled; cached in
    the temporary directory (marshal keeps the repeats the same objects)."""
    cache = Path(tempfile.gettempdir()) / "tolvimer-bench-batch-{}.marshal".format(count)
    if cache.exists():
        with cache.open("rb") as file:
            return marshal.load(file)
    names = [
        "_ZN5crate{}{}17h{:016x}E".format(len("f{}".format(i)), "f{}".format(i), i * 2654435761)
        for i in range(count)
    ]
    entries = names * 3
    random.Random(3).shuffle(entries)
    with cache.open("wb") as file:
        marshal.dump(entries, file)
    return entries


def load(kind, big):
    if kind == "64k":
        return names_64k()
    if kind == "17k":
        return names_17k()
    if kind == "profile":
        return zipf_profile(names_64k(), random.Random(20260611))
    if kind == "big":
        return big_list(big)
    raise ValueError(kind)


# ---------------------------------------------------------------------------
# The child: one measurement


def status_kib(field):
    with open("/proc/self/status") as file:
        for line in file:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def reset_peak():
    """Makes the peak resident set (VmHWM) the current one (Linux 4.0 and
    later), so that the peak of the call is not that of building the list."""
    try:
        with open("/proc/self/clear_refs", "w") as file:
            file.write("5")
    except OSError:
        pass


def tasks():
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return -1


def child(job):
    from tolvimer import DemangleError, demangle
    from tolvimer_tools import demangle_many

    names = load(job["list"], job["big"])
    threads = job["threads"]

    def loop(names):
        out = []
        for name in names:
            try:
                out.append(demangle(name))
            except DemangleError:
                out.append(name)
        return out

    def call(names):
        if threads == "loop":
            return loop(names)
        return demangle_many(names, threads=threads)

    kind = job["kind"]
    result = {}
    if kind == "time":
        reset_peak()
        before = status_kib("VmRSS")
        start = time.perf_counter()
        out = call(names)
        result["seconds"] = time.perf_counter() - start
        # Growth of the peak over what the process held before the call.
        result["peak_mib"] = (status_kib("VmHWM") - before) / 1024
        del out
    elif kind == "four":
        quarters = [names[i::4] for i in range(4)]
        barrier = threading.Barrier(4)
        times = []

        def run(part):
            barrier.wait()
            call(part)
            times.append(time.perf_counter())

        workers = [threading.Thread(target=run, args=(part,)) for part in quarters]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        result["seconds"] = max(times) - start
    elif kind == "stall":
        done = threading.Event()
        worst = [0.0]

        def tick():
            last = time.perf_counter()
            while not done.is_set():
                time.sleep(TICK)
                now = time.perf_counter()
                worst[0] = max(worst[0], now - last - TICK)
                last = now

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        out = call(names)
        done.set()
        ticker.join()
        del out  # released once the ticker has stopped: not part of the call
        result["seconds"] = worst[0]
    elif kind == "interrupt":
        # SIGINT raises KeyboardInterrupt even in a process started in the
        # background, where it comes ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        before = tasks()
        print(json.dumps({"ready": time.time()}), flush=True)
        try:
            call(names)
            result["caught"] = None
        except KeyboardInterrupt:
            result["caught"] = time.time()
        result["tasks_left"] = tasks() - before
    print(json.dumps(result), flush=True)


# ---------------------------------------------------------------------------
# The parent


def run_child(python, job):
    command = [python, str(Path(__file__).resolve()), "--child", json.dumps(job)]
    if job["kind"] != "interrupt":
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        return json.loads(output.splitlines()[-1])
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    ready = json.loads(process.stdout.readline())["ready"]
    time.sleep(max(0.0, ready + INTERRUPT_AFTER - time.time()))
    sent = time.time()
    process.send_signal(signal.SIGINT)
    result = json.loads(process.stdout.readline())
    process.wait()
    if result["caught"] is None:
        return {"seconds": float("nan"), "tasks_left": result["tasks_left"]}
    return {"seconds": result["caught"] - sent, "tasks_left": result["tasks_left"]}


def cut_over(rounds):
    """Short lists of distinct names, one thread against two and four: where
    MIN_NAMES_PER_THREAD of src/_scan/batch.cpp sits. Calls in this process,
    each timed on its own, the best of many."""
    from tolvimer_tools import demangle_many

    names = names_64k()
    print("cut-over: one thread against two and four, distinct names, single calls")
    for count in (64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768):
        part = names[:count]
        best = {}
        for _ in range(max(rounds, 200000 // count)):
            for threads in (1, 2, 4):
                start = time.perf_counter()
                demangle_many(part, threads=threads)
                seconds = time.perf_counter() - start
                best[threads] = min(best.get(threads, seconds), seconds)
        print(
            "    {:>6} names: {:8.1f} us one, two/one {:.2f}, four/one {:.2f}".format(
                count, best[1] * 1e6, best[2] / best[1], best[4] / best[1]
            )
        )


def cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", help="another interpreter, measured in the same run")
    parser.add_argument("--big", type=int, default=3_000_000, help="distinct names of the big list")
    parser.add_argument(
        "--cut-over", action="store_true", help="only the cut-over of MIN_NAMES_PER_THREAD"
    )
    parser.add_argument(
        "--lists",
        default="64k,17k,profile,big",
        help="a diagnostic: only these lists (comma-separated; the waits and"
        " Ctrl-C are measured on big only); the goals need them all",
    )
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        child(json.loads(options.child))
        return
    if options.cut_over:
        cut_over(options.rounds)
        return

    pythons = {"this": sys.executable}
    if options.against:
        pythons["other"] = options.against
    big = options.big
    lists = [
        kind_list
        for kind_list in ("64k", "17k", "profile", "big")
        if kind_list in options.lists.split(",")
    ]
    jobs = []
    for kind_list in lists:
        for threads in ("loop", None, 1):
            jobs.append({"kind": "time", "list": kind_list, "threads": threads})
    if "64k" in lists:
        jobs.append({"kind": "four", "list": "64k", "threads": 1})
        jobs.append({"kind": "four", "list": "64k", "threads": None})
    if "big" in lists:
        for threads in ("loop", None, 4):
            jobs.append({"kind": "stall", "list": "big", "threads": threads})
    if "64k" in lists:
        jobs.append({"kind": "stall", "list": "64k", "threads": None})
    if "big" in lists:
        for threads in (None, 1):
            jobs.append({"kind": "interrupt", "list": "big", "threads": threads})
        load("big", big)  # makes the cached list once

    figures = {}
    for _ in range(options.rounds):
        for job in jobs:
            job = dict(job, big=big)
            for label, python in pythons.items():
                key = (label, job["kind"], job["list"], job["threads"])
                figures.setdefault(key, []).append(run_child(python, job))

    def best(label, kind, kind_list, threads, field="seconds"):
        values = [f[field] for f in figures[label, kind, kind_list, threads]]
        if kind in ("time", "four") and field == "seconds":
            return min(values)
        return statistics.median(values)

    print(
        "{} cores available; {} rounds; fresh processes; columns: {}".format(
            cores(), options.rounds, ", ".join("{} = {}".format(k, v) for k, v in pythons.items())
        )
    )

    def line(text, values, goal=""):
        cells = "".join("{:>16}".format(v) for v in values)
        print("{:<58}{} {}".format(text, cells, goal))

    line("", list(pythons))
    for kind_list in lists:
        line(
            "{}: loop of tolvimer.demangle (ms)".format(kind_list),
            ["{:.1f}".format(best(p, "time", kind_list, "loop") * 1e3) for p in pythons],
        )
        for threads in (None, 1):
            goal = ""
            if threads is None:
                goal = (
                    "goal <= 0.15x"
                    if kind_list == "profile"
                    else ("goal <= 0.5x" if kind_list != "big" else "")
                )
            elif kind_list in ("64k", "17k"):
                goal = "goal <= 0.9x"
            line(
                "{}: threads={} / loop".format(kind_list, threads),
                [
                    "{:.3f}x".format(
                        best(p, "time", kind_list, threads) / best(p, "time", kind_list, "loop")
                    )
                    for p in pythons
                ],
                goal,
            )
        line(
            "{}: threads=None / threads=1".format(kind_list),
            [
                "{:.3f}x".format(best(p, "time", kind_list, None) / best(p, "time", kind_list, 1))
                for p in pythons
            ],
            "goal <= 1",
        )
        if kind_list in ("profile", "big"):
            for threads in ("loop", None, 1):
                line(
                    "{}: peak memory growth, {} (MiB)".format(kind_list, threads),
                    [
                        "{:.0f}".format(best(p, "time", kind_list, threads, "peak_mib"))
                        for p in pythons
                    ],
                    "goal <= loop" if threads != "loop" else "",
                )
        print()
    for threads in (1, None) if "64k" in lists else ():
        line(
            "four Python threads / one, threads={} (throughput)".format(threads),
            [
                "{:.2f}x".format(best(p, "time", "64k", threads) / best(p, "four", "64k", threads))
                for p in pythons
            ],
            "goal >= 1.6x" if threads == 1 else "",
        )
    print()
    for kind_list, threads in (("big", "loop"), ("big", None), ("big", 4), ("64k", None)):
        if kind_list not in lists:
            continue
        line(
            "longest extra wait of a 5 ms ticker, {} {} (ms)".format(kind_list, threads),
            ["{:.1f}".format(best(p, "stall", kind_list, threads) * 1e3) for p in pythons],
            "goal <= 50" if threads != "loop" else "",
        )
    print()
    if "big" not in lists:
        return
    for threads in (None, 1):
        line(
            "Ctrl-C {:.1f} s into a call on big, threads={} (ms)".format(INTERRUPT_AFTER, threads),
            ["{:.1f}".format(best(p, "interrupt", "big", threads) * 1e3) for p in pythons],
            "goal <= 100",
        )
        line(
            "    threads left after it",
            [
                "{}".format(max(f["tasks_left"] for f in figures[p, "interrupt", "big", threads]))
                for p in pythons
            ],
        )


if __name__ == "__main__":
    main()
