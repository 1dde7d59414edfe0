"""Many threads demangling at once get exactly what one thread gets."""

from __future__ import annotations

import random
import threading
from pathlib import Path

import pytest

from tests.support.v0_text import base62, tuple_fan_out
from tolvimer import DemangleError, demangle

DATA = Path(__file__).resolve().parents[1] / "data"
THREADS = 16
ROUNDS = 3


def read_symbols(name):
    lines = (DATA / name).read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def fanout_of_disambiguated_roots(width=10, levels=5):
    """foo[...]::bar::<T0, T1, ...>, each tuple type Tk holding `width`
    back-references to T(k-1), T0 to the root foo with a long disambiguator:
    about 0.5 MB in the alternate form, past the size limit in the plain one."""
    text = "INvCs" + base62(2**63) + "3foo3bar"
    return "_R" + tuple_fan_out(text, 3, width, levels) + "E"  # 3: the root component


def mixed_corpus():
    rng = random.Random(20240611)
    valid = read_symbols("real_v0_symbols.txt")[::3] + read_symbols("real_legacy_symbols.txt")[::3]
    broken = []
    for symbol in valid[::4]:
        at = rng.randrange(len(symbol))
        broken.append(symbol[:at] + rng.choice("$.B_EKGx\x00é") + symbol[at + 1 :])
        broken.append(symbol[:at])
    special = [
        # the size limit: a binder of a million lifetimes
        "_RINvC3foo3barFG" + base62(1_000_000) + "EuE",
        # the size limit in the plain form only
        fanout_of_disambiguated_roots(),
        # the recursion limit through a back-reference into its own path
        "_RINvC3foo3barNvB_3bazE",
        # an error only behind a back-reference
        "_RINvC3foo3barNvBc_3bazE",
        "_ZN3foo17h0123456789abcdefE.llvm.0A1B",
        "not a symbol",
        "",
    ]
    return valid + broken + special


def call(symbol, include_hash):
    try:
        return ("ok", demangle(symbol, include_hash=include_hash))
    except DemangleError as error:
        return (type(error).__name__, str(error))


CORPUS = [(symbol, include_hash) for symbol in mixed_corpus() for include_hash in (False, True)]


def test_corpus_covers_every_outcome():
    stems = set()
    for case in CORPUS:
        kind, text = call(*case)
        stems.add("ok" if kind == "ok" else text.split(" while demangling: ")[0].split(":")[0])
    assert stems == {
        "ok",
        "not a valid Rust mangled symbol",
        "size limit reached",
        "recursion limit reached",
        "invalid syntax",
    }


def test_threads_get_the_results_of_one_thread():
    expected = [call(*case) for case in CORPUS]
    results = [None] * THREADS
    errors = []
    barrier = threading.Barrier(THREADS)

    def worker(index):
        try:
            order = list(range(len(CORPUS)))
            random.Random(index).shuffle(order)
            got = {}
            barrier.wait()
            for _ in range(ROUNDS):
                for i in order:
                    result = call(*CORPUS[i])
                    if got.setdefault(i, result) != result:
                        errors.append((index, CORPUS[i], got[i], result))
            results[index] = [got[i] for i in range(len(CORPUS))]
        except BaseException as error:  # reported by the main thread
            errors.append((index, repr(error)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert errors == []
    for index in range(THREADS):
        mismatches = [
            (CORPUS[i], expected[i], results[index][i])
            for i in range(len(CORPUS))
            if results[index][i] != expected[i]
        ]
        assert mismatches == [], f"thread {index}"


@pytest.mark.parametrize("bad", [b"_ZN3fooE", None, 3])
def test_threads_get_the_same_type_errors(bad):
    expected = []
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            demangle(bad)
        expected.append(str(info.value))
    messages = []

    def worker():
        for _ in range(50):
            try:
                demangle(bad)
            except TypeError as error:
                messages.append(str(error))

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(messages) == THREADS * 50
    assert set(messages) == {expected[0]}
