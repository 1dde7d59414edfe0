"""demangle_many from several Python threads at once, and beside the text
API: each call gets what one call alone gets.

The lists are larger than any table the call sizes at its start (more than
65,536 distinct names, some repeated in shuffled order), so that its tables
grow while helper threads demangle. CI runs this file under
ThreadSanitizer (.ci/tsan.sh)."""

from __future__ import annotations

import os
import random
import sys
import threading

import pytest

from tolvimer_tools import demangle_many, demangle_text

# Under ThreadSanitizer everything is several times slower.
SANITIZED = bool(os.environ.get("TOLVIMER_SANITIZED"))
DISTINCT = 70_000
CALLERS = 4


def distinct_names(count, salt=""):
    """`count` distinct legacy names; every tenth one demangles to the same
    text as the one before it (the names differ in their hash only), and
    every seventh is not a Rust symbol."""
    names = []
    for i in range(count):
        if i % 7 == 3:
            names.append("not_rust_{}{}".format(salt, i))
            continue
        path = "{}f{}".format(salt, i - 1 if i % 10 == 1 else i)
        names.append("_ZN4core{}{}17h{:016x}E".format(len(path), path, i))
    return names


def expected_of(names, include_hash=False):
    """What one call on one thread gives (the reference of each test), with
    its sharing checked: equal results are one object."""
    out = demangle_many(names, include_hash=include_hash, threads=1)
    first = {}
    for name, result in zip(names, out):
        if result is name:
            continue
        assert first.setdefault(result, result) is result
    return out


def with_repeats(names, rng):
    """The names, a third of them twice more, shuffled; the repeats equal
    but separate objects half of the time."""
    entries = list(names)
    for name in names[::3]:
        entries.append(name)
        entries.append(name.encode("ascii").decode("ascii"))
    rng.shuffle(entries)
    return entries


def run_together(functions):
    """Runs each function in a thread of its own, all started together;
    returns their results, or raises the first exception."""
    barrier = threading.Barrier(len(functions))
    results = [None] * len(functions)
    failures = []

    def run(index):
        try:
            barrier.wait()
            results[index] = functions[index]()
        except BaseException as error:  # reported by the calling thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(functions))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return results


def check_shared(names, out):
    """Equal results are one object, and a kept name is the name itself."""
    first = {}
    for name, result in zip(names, out):
        if result == name:
            assert result is name
            continue
        assert first.setdefault(result, result) is result


@pytest.mark.parametrize("threads", [1, 2, 4, None])
def test_callers_at_once_on_tables_that_grow(threads):
    rng = random.Random(threads or 0)
    lists = [with_repeats(distinct_names(DISTINCT, salt=str(k)), rng) for k in range(CALLERS)]
    expected = [expected_of(names) for names in lists]
    results = run_together(
        [lambda names=names: demangle_many(names, threads=threads) for names in lists]
    )
    for names, want, got in zip(lists, expected, results):
        assert got == want
        check_shared(names, got)


def test_callers_share_names():
    """The same list, of the same str objects, in every caller."""
    names = with_repeats(distinct_names(DISTINCT), random.Random(5))
    want = expected_of(names, include_hash=True)
    results = run_together(
        [
            lambda threads=threads: demangle_many(names, include_hash=True, threads=threads)
            for threads in (1, 2, 3, 4)
        ]
    )
    for got in results:
        assert got == want
        check_shared(names, got)


def test_batch_calls_beside_the_text_api():
    names = with_repeats(distinct_names(DISTINCT // 2), random.Random(9))
    want = expected_of(names)
    text = "\n".join(names[:5000]) + "\n"
    want_text = "\n".join(want[:5000]) + "\n"

    def text_calls():
        return [demangle_text(text) for _ in range(3 if SANITIZED else 10)]

    def batch_calls():
        return [demangle_many(names, threads=3) for _ in range(2)]

    results = run_together([text_calls, batch_calls, text_calls, batch_calls])
    for texts in results[0::2]:
        assert texts == [want_text] * len(texts)
    for outs in results[1::2]:
        for got in outs:
            assert got == want


@pytest.mark.parametrize("errors", ["none", "raise"])
def test_failures_in_several_callers(errors):
    names = distinct_names(DISTINCT)
    failing = next(i for i, name in enumerate(names) if name.startswith("not_rust"))

    def call():
        try:
            return demangle_many(names, errors=errors, threads=4)
        except ValueError as error:
            return str(error)

    results = run_together([call] * CALLERS)
    if errors == "raise":
        assert results == ["not a valid Rust mangled symbol: " + names[failing]] * CALLERS
    else:
        want = [
            None if name.startswith("not_rust") else result
            for name, result in zip(names, expected_of(names))
        ]
        assert all(got == want for got in results)


def fresh(text):
    """An equal str that no other reference shares."""
    return text.encode("utf-8").decode("utf-8")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_list_changed_by_another_thread_during_the_call(threads):
    """While a call reads a list, another thread replaces its items by new
    objects (the old ones freed at once) and cuts its end off: each result
    is that of a name that stood at its place, the call ends where the list
    ended, and no reference is lost or left behind."""
    originals = with_repeats(distinct_names(DISTINCT // 2), random.Random(3))
    others = with_repeats(distinct_names(DISTINCT // 2, salt="x"), random.Random(4))
    want = [set(pair) for pair in zip(expected_of(originals), expected_of(others))]
    for places, kept in zip(want, zip(originals, others)):
        places.update(name for name in kept if not name.startswith("_ZN"))
    counts = [sys.getrefcount(name) for name in originals[:1000]]
    names = list(originals)
    done = threading.Event()

    def change():
        rng = random.Random(7)
        while not done.is_set():
            for _ in range(200):
                k = rng.randrange(len(names))
                names[k] = fresh(others[k] if rng.random() < 0.5 else originals[k])
            if len(names) > len(originals) // 2 and rng.random() < 0.05:
                del names[-1000:]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    changer = threading.Thread(target=change)
    changer.start()
    try:
        outs = [demangle_many(names, threads=threads) for _ in range(3 if SANITIZED else 10)]
    finally:
        done.set()
        changer.join()
        sys.setswitchinterval(interval)
    for out in outs:
        assert len(names) <= len(out) <= len(originals)
        for place, result in zip(want, out):
            assert result in place
    names.clear()
    outs.clear()
    del out, result
    assert [sys.getrefcount(name) for name in originals[:1000]] == counts
