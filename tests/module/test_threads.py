"""Many threads demangling at once get exactly what one thread gets."""

from __future__ import annotations

import io
import random
import subprocess
import sys
import sysconfig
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


def run_threads(count, worker):
    """Runs worker(index) on `count` threads started together; returns what
    they raised."""
    errors = []
    barrier = threading.Barrier(count)

    def run(index):
        try:
            barrier.wait()
            worker(index)
        except BaseException as error:  # reported by the main thread
            errors.append((index, repr(error)))

    threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_threads_get_the_results_of_one_thread():
    expected = [call(*case) for case in CORPUS]
    results = [None] * THREADS
    errors = []

    def worker(index):
        order = list(range(len(CORPUS)))
        random.Random(index).shuffle(order)
        got = {}
        for _ in range(ROUNDS):
            for i in order:
                result = call(*CORPUS[i])
                if got.setdefault(i, result) != result:
                    errors.append((index, CORPUS[i], got[i], result))
        results[index] = [got[i] for i in range(len(CORPUS))]

    errors += run_threads(THREADS, worker)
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


# The text functions, demangle_many and the native engine's Scanner, shared
# between threads. On a free-threaded CPython the threads run at once; with
# the GIL they take turns at every call back into Python (`write`), which is
# where a shared Scanner's cache could be caught half-updated.

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TEXT_THREADS = 8
TEXT_ROUNDS = 4


def log_text():
    """Lines of a log around the symbols of the corpus (valid, broken and
    expanding ones), with the names they demangle to repeated (a cache must
    give the same answer the second time)."""
    rng = random.Random(20261215)
    symbols = [symbol for symbol, _ in CORPUS[::2] if len(symbol) < 2000]
    lines = []
    for index, symbol in enumerate(symbols):
        lines.append(f"  {index}: {symbol}+0x{index:x} in ({rng.choice(symbols[:50])})")
    return "\n".join(lines) + "\n"


TEXT = log_text()
DATA = TEXT.encode("utf-8", "surrogatepass")
NAMES = [symbol for symbol, _ in CORPUS[::2]]
OPTIONS = [{}, {"include_hash": True}, {"shorten": True}]


def pieces_of(data, size):
    """`data` cut at line ends into pieces of about `size` bytes, so that
    each piece can be rewritten on its own (skip 0)."""
    pieces = []
    start = 0
    while start < len(data):
        end = data.find(b"\n", start + size)
        end = len(data) if end < 0 else end + 1
        pieces.append(data[start:end])
        start = end
    return pieces


PIECES = pieces_of(DATA, 2000)


def filter_bytes(data, **options):
    from tolvimer_tools import filter_stream

    sink = io.BytesIO()
    filter_stream(io.BytesIO(data), sink, **options)
    return sink.getvalue()


@pytest.mark.parametrize("with_many", [False, True], ids=["text", "text-and-many"])
def test_threads_share_the_text_functions(with_many):
    from tolvimer_tools import demangle_bytes, demangle_many, demangle_text

    calls = {}
    for number, options in enumerate(OPTIONS):
        calls[f"text{number}"] = lambda o=options: demangle_text(TEXT, **o)
        calls[f"bytes{number}"] = lambda o=options: demangle_bytes(DATA, **o)
        calls[f"stream{number}"] = lambda o=options: filter_bytes(DATA, **o)
    calls["demangle"] = lambda: [call(symbol, False) for symbol in NAMES[::5]]
    if with_many:
        calls["many"] = lambda: demangle_many(NAMES, errors="none", threads=1)
        calls["many-threads"] = lambda: demangle_many(NAMES, include_hash=True, threads=2)
    # The references, from one thread; the rewriters' caches stay filled.
    expected = {key: function() for key, function in calls.items()}
    assert expected["text0"] != TEXT and expected["text1"] != expected["text0"]
    mismatches = []

    def worker(index):
        order = sorted(calls)
        random.Random(index).shuffle(order)
        for _ in range(TEXT_ROUNDS):
            for key in order:
                if calls[key]() != expected[key]:
                    mismatches.append((index, key))

    assert run_threads(TEXT_THREADS, worker) == []
    assert mismatches == []


@pytest.mark.parametrize("options", OPTIONS, ids=["plain", "include_hash", "shorten"])
def test_threads_share_one_scanner(options):
    from tolvimer_tools._scan import Scanner

    scanner = Scanner(**options)
    expected = []
    for piece in PIECES:
        out = []
        Scanner(**options).rewrite(piece, 0, out.append)
        expected.append(b"".join(out))
    mismatches = []

    def worker(index):
        order = list(range(len(PIECES)))
        random.Random(index).shuffle(order)
        for _ in range(TEXT_ROUNDS):
            for at in order:
                out = []
                scanner.rewrite(PIECES[at], 0, out.append)
                if b"".join(out) != expected[at]:
                    mismatches.append((index, at))

    assert run_threads(TEXT_THREADS, worker) == []
    assert mismatches == []


def test_threads_write_into_the_scanner_they_are_called_from():
    """Each `write` rewrites again, with the same Scanner and through
    demangle_text (whose shared rewriter may be that Scanner's), while other
    threads do the same: no call waits for another, and every output is that
    of one thread."""
    from tolvimer_tools import _rewriter, demangle_text
    from tolvimer_tools._scan import Scanner

    shared = _rewriter(False, False)._scanner
    inner_symbol = b"<_RNvC3foo3bar>"
    expected = []
    for piece in PIECES:
        out = []
        Scanner().rewrite(piece, 0, out.append)
        expected.append(b"".join(out))
    mismatches = []

    def worker(index):
        for _ in range(TEXT_ROUNDS):
            for at in range(index % 3, len(PIECES), 3):
                out = []
                nested = []

                def write(data):
                    out.append(data)
                    shared.rewrite(inner_symbol, 0, nested.append)
                    nested.append(demangle_text("_ZN3foo3barE").encode())

                shared.rewrite(PIECES[at], 0, write)
                if b"".join(out) != expected[at]:
                    mismatches.append((index, at, "outer"))
                if nested != [b"<foo::bar>", b"foo::bar"] * len(out):
                    mismatches.append((index, at, "nested"))

    assert run_threads(TEXT_THREADS, worker) == []
    assert mismatches == []


@pytest.mark.skipif(not FREE_THREADED, reason="the GIL is always enabled here")
def test_importing_the_modules_keeps_the_gil_disabled():
    script = (
        "import sys, tolvimer, tolvimer_tools, tolvimer_tools._scan\n"
        "assert tolvimer.demangle('_ZN3fooE') == 'foo'\n"
        "assert tolvimer_tools.demangle_text('at _ZN3fooE') == 'at foo'\n"
        "print(sys._is_gil_enabled())\n"
    )
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False\n"
