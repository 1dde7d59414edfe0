#!/usr/bin/env python3
"""Checks that demangling leaks nothing: neither memory nor references.

Calls `tolvimer.demangle` in a loop over valid and invalid symbols (also ones
that hit the size limit and the recursion limit, and calls with wrong
arguments), and after a warm-up compares

- the resident set size (from /proc/self/statm),
- the memory that tracemalloc sees allocated by Python,
- the reference counts of the input strings, of the module's function, of
  DemangleError, TypeError and of the singletons the call path touches.

The full check is slow (about a minute):

    python -m bench.memory_check                 # 1,000,000 calls
    python -m bench.memory_check --calls 100000  # the short version CI runs

(from the repository's root, as every script of bench/). Exits non-zero
when anything grows.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import sys
import tracemalloc
from pathlib import Path

import tolvimer
from tests.support.v0_text import base62
from tolvimer import DemangleError, demangle

ROOT = Path(__file__).resolve().parent.parent
PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def read_symbols(path):
    if not path.exists():
        return []
    lines = path.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def corpus():
    rng = random.Random(7)
    valid = read_symbols(ROOT / "tests" / "data" / "real_v0_symbols.txt")
    valid += read_symbols(ROOT / "tests" / "data" / "real_legacy_symbols.txt")
    if not valid:
        valid = ["_RNvC3foo3bar", "_ZN3foo3barE", "_RINvNtC3foo3bar3bazjE"]
    invalid = []
    for symbol in valid[::3]:
        at = rng.randrange(len(symbol))
        invalid.append(symbol[:at] + rng.choice("$.B_EKx") + symbol[at + 1 :])
        invalid.append(symbol[:at])
    invalid += ["", "not a symbol", "_R", "_ZN3foo", "_RINvC3foo3barNvBc_3bazE"]
    heavy = [
        # recursion limit through a self-reference
        "_RINvC3foo3barNvB_3bazE",
        # size limit: a binder of a million lifetimes
        "_RINvC3foo3barFG" + base62(1_000_000) + "EuE",
    ]
    return valid, invalid, heavy


class Calls:
    """One round of calls over the corpus; `heavy` symbols once per round."""

    def __init__(self, valid, invalid, heavy):
        self.light = [(s, h) for s in valid + invalid for h in (False, True)]
        self.heavy = heavy

    def round(self):
        ok = failed = 0
        for symbol, include_hash in self.light:
            try:
                demangle(symbol, include_hash=include_hash)
                ok += 1
            except DemangleError:
                failed += 1
        for symbol in self.heavy:
            try:
                demangle(symbol)
            except DemangleError:
                failed += 1
        for bad in ((b"_ZN3fooE",), (None,), ()):
            try:
                demangle(*bad)
            except TypeError:
                failed += 1
        try:
            demangle("_ZN3fooE", include_hash=True, bogus=1)
        except TypeError:
            failed += 1
        return ok + failed

    def size(self):
        return len(self.light) + len(self.heavy) + 4


def refcounts(watched):
    return [sys.getrefcount(obj) for obj in watched]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls after the warm-up")
    parser.add_argument("--warmup", type=int, default=50_000, help="calls before measuring")
    parser.add_argument(
        "--rss-slack",
        type=int,
        default=2 << 20,
        help="allowed RSS growth in bytes (allocator noise)",
    )
    parser.add_argument(
        "--traced-slack",
        type=int,
        default=64 << 10,
        help="allowed growth of tracemalloc's current size in bytes",
    )
    args = parser.parse_args()

    valid, invalid, heavy = corpus()
    calls = Calls(valid, invalid, heavy)
    watched_strings = [valid[0], invalid[0], heavy[0], heavy[1]]
    watched = watched_strings + [demangle, DemangleError, TypeError, tolvimer]
    # Other code holds and drops references to the singletons too, so they
    # only have to stay far below one reference per call.
    singletons = [None, True, False]

    rounds_warm = max(1, args.warmup // calls.size())
    rounds = max(2, args.calls // calls.size())
    for _ in range(rounds_warm):
        calls.round()
    gc.collect()

    refs_before = refcounts(watched)
    singleton_refs_before = refcounts(singletons)
    rss_before = rss_bytes()
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]

    done = 0
    rss_mid = None
    for i in range(rounds):
        done += calls.round()
        if i == rounds // 2:
            rss_mid = rss_bytes()
    gc.collect()

    traced_after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    rss_after = rss_bytes()
    refs_after = refcounts(watched)
    singleton_refs_after = refcounts(singletons)

    print(f"calls measured: {done} (after {rounds_warm * calls.size()} warm-up calls)")
    print(
        f"RSS: {rss_before / 2**20:.1f} MiB -> {rss_mid / 2**20:.1f} MiB (middle) "
        f"-> {rss_after / 2**20:.1f} MiB (growth {rss_after - rss_before} bytes)"
    )
    print(
        f"tracemalloc current: {traced_before} -> {traced_after} bytes "
        f"(growth {traced_after - traced_before})"
    )

    problems = []
    if rss_after - rss_before > args.rss_slack:
        problems.append(f"RSS grew by {rss_after - rss_before} bytes")
    if traced_after - traced_before > args.traced_slack:
        problems.append(f"traced memory grew by {traced_after - traced_before} bytes")
    for obj, before, after in zip(watched, refs_before, refs_after):
        if before != after:
            problems.append(f"reference count of {obj!r:.60} went from {before} to {after}")
    for obj, before, after in zip(singletons, singleton_refs_before, singleton_refs_after):
        if abs(after - before) > 100:
            problems.append(f"reference count of {obj!r} went from {before} to {after}")
    print(f"reference counts: {'steady' if refs_before == refs_after else 'drifted'}")
    if problems:
        for problem in problems:
            print("memory check:", problem, file=sys.stderr)
        return 1
    print("memory check: no growth")
    return 0


if __name__ == "__main__":
    sys.exit(main())
