"""tolvimer_tools.demangle_many: a whole list of names demangled in one call.

Every result must be what tolvimer.demangle gives for the name, or follow
the `errors` mode where that call raises; the reference below is a plain
loop over tolvimer.demangle. The rules of demangle_many written in Python
(demangle_many_python, in tests/support) are held to the same reference.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import tolvimer
import tolvimer_tools
from tests.core.test_one_pass import mutated
from tests.support.batch_reference import demangle_many_python
from tolvimer import DemangleError
from tolvimer_tools import demangle_many

ROOT = Path(__file__).resolve().parents[2]
NOTES = sys.version_info >= (3, 11)

NOT_RUST = [
    "_Z3fooi",
    "_ZN3foo3barEv",
    "_ZNSt6vectorIiSaIiEE9push_backERKi",
    "_ZN3foo3barE+0x10",
    "main",
    "__libc_start_main@GLIBC_2.34",
    "_start",
    "memcpy@plt",
    "",
    "_R",
    "_ZN",
    "résumé",
    "_RNv\udc80",  # a lone surrogate: cannot be encoded
    "\ud800_ZN3foo3barE",
]
BROKEN_RUST = [
    "_RNvB0_3foo",  # invalid syntax
    "_RNvB_3foo",  # recursion limit
]


def read_lines(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def real_symbols():
    return read_lines(ROOT / "tests" / "data" / "real_v0_symbols.txt") + read_lines(
        ROOT / "tests" / "data" / "real_legacy_symbols.txt"
    )


def corpus():
    return read_lines(ROOT / "bench" / "data" / "corpus.txt")


def differential_names():
    real = real_symbols()
    names = real + corpus() + mutated(real, random.Random(20260611), 2) + NOT_RUST + BROKEN_RUST
    # Repeats, as equal but distinct objects and as the same objects.
    names += [
        name.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass") for name in real[::7]
    ]
    names += names[::11]
    random.Random(7).shuffle(names)
    return names


def reference(name, include_hash):
    """What tolvimer.demangle gives: the str, or the exception it raises."""
    try:
        return tolvimer.demangle(name, include_hash=include_hash)
    except (DemangleError, UnicodeEncodeError) as error:
        return error


IMPLEMENTATIONS = {
    "native": demangle_many,
    "python": lambda names, *, include_hash=False, errors="keep": demangle_many_python(
        names, include_hash=include_hash, errors=errors
    ),
}


def same_exception(raised, expected, index):
    assert type(raised) is type(expected)
    assert str(raised) == str(expected)
    if NOTES:
        assert raised.__notes__ == ["while demangling names[{}]".format(index)]


@pytest.fixture(scope="module")
def names():
    return differential_names()


@pytest.mark.parametrize("implementation", sorted(IMPLEMENTATIONS))
@pytest.mark.parametrize("include_hash", [False, True])
def test_every_result_is_what_demangle_gives(names, implementation, include_hash):
    run = IMPLEMENTATIONS[implementation]
    expected = [reference(name, include_hash) for name in names]
    failures = [i for i, result in enumerate(expected) if isinstance(result, Exception)]
    assert failures and len(failures) < len(names)  # both kinds are there

    kept = run(names, include_hash=include_hash, errors="keep")
    nones = run(names, include_hash=include_hash, errors="none")
    assert len(kept) == len(nones) == len(names)
    for name, want, keep, none in zip(names, expected, kept, nones):
        if isinstance(want, Exception):
            assert keep is name
            assert none is None
        else:
            assert keep == none == want
            assert type(keep) is str

    with pytest.raises((DemangleError, UnicodeEncodeError)) as raised:
        run(names, include_hash=include_hash, errors="raise")
    same_exception(raised.value, expected[failures[0]], failures[0])
    good = [name for name, want in zip(names, expected) if not isinstance(want, Exception)]
    assert run(good, include_hash=include_hash, errors="raise") == [
        want for want in expected if not isinstance(want, Exception)
    ]


@pytest.mark.parametrize(
    "name, error",
    [
        ("main", "not a valid Rust mangled symbol: main"),
        ("_ZN3foo3barE+0x10", "not a valid Rust mangled symbol: _ZN3foo3barE+0x10"),
        ("_RNvB0_3foo", "invalid syntax while demangling: _RNvB0_3foo"),
        ("_RNvB_3foo", "recursion limit reached while demangling: _RNvB_3foo"),
    ],
)
def test_raise_gives_the_message_of_demangle_and_the_index(name, error):
    names = ["_RNvC3foo3bar", "_ZN3foo3barE", name, "also not rust"]
    with pytest.raises(DemangleError) as raised:
        demangle_many(names, errors="raise")
    assert type(raised.value) is DemangleError
    same_exception(raised.value, DemangleError(error), 2)


def test_a_lone_surrogate_is_never_a_symbol():
    name = "_RNvC3foo3bar\udc80"
    assert demangle_many(["_RNvC3foo3bar", name], errors="keep")[1] is name
    assert demangle_many([name], errors="none") == [None]
    with pytest.raises(UnicodeEncodeError) as expected:
        tolvimer.demangle(name)
    with pytest.raises(UnicodeEncodeError) as raised:
        demangle_many(["_RNvC3foo3bar", name], errors="raise")
    same_exception(raised.value, expected.value, 1)
    assert raised.value.object == name
    assert (raised.value.start, raised.value.end) == (13, 14)


def test_size_limit_is_an_error_of_the_name():
    # foo::bar::<T0, T1, ...>, each tuple type Tk holding ten back-references
    # to T(k-1): past the size limit when written out.
    from tests.module.test_threads import fanout_of_disambiguated_roots

    name = fanout_of_disambiguated_roots()
    expected = reference(name, True)
    assert isinstance(expected, DemangleError)
    assert demangle_many([name, "_RNvC3foo3bar"], include_hash=True, errors="none") == [
        None,
        "foo::bar",
    ]
    with pytest.raises(DemangleError) as raised:
        demangle_many([name], include_hash=True, errors="raise")
    same_exception(raised.value, expected, 0)


class Name(str):
    """A str subclass whose own hash and equality must never be used."""

    def __hash__(self):
        raise AssertionError("__hash__ of the subclass was called")

    def __eq__(self, other):
        raise AssertionError("__eq__ of the subclass was called")


@pytest.mark.parametrize("implementation", sorted(IMPLEMENTATIONS))
def test_str_subclasses_are_names(implementation):
    run = IMPLEMENTATIONS[implementation]
    plain = "_RNvC3foo3bar"
    subclassed = Name(plain)
    not_rust = Name("main")
    out = run([subclassed, plain, not_rust, Name("main")])
    assert out[:2] == ["foo::bar", "foo::bar"]
    assert type(out[0]) is str
    assert out[0] is out[1]
    assert out[2] is not_rust


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        iter,
        lambda names: dict.fromkeys(names).keys(),
        lambda names: (n for n in names),
    ],
    ids=["list", "tuple", "iterator", "dict keys", "generator"],
)
def test_any_iterable_of_str(make):
    names = ["_ZN4core9panicking5panic17h0123456789abcdefE", "main", "_RNvCs9_3foo3bar"]
    assert demangle_many(make(names)) == ["core::panicking::panic", "main", "foo::bar"]
    assert demangle_many(make(names), include_hash=True, errors="none") == [
        "core::panicking::panic::h0123456789abcdef",
        None,
        "foo[b]::bar",
    ]


def test_no_names():
    assert demangle_many([]) == []
    assert demangle_many((), errors="raise", threads=4) == []


@pytest.mark.parametrize("implementation", sorted(IMPLEMENTATIONS))
@pytest.mark.parametrize(
    "names, index, kind",
    [
        ([3], 0, "int"),
        (["_ZN3fooE", "main", b"_ZN3fooE"], 2, "bytes"),
        (["_ZN3fooE"] * 5 + [None], 5, "NoneType"),
        (["main", Name.__mro__, "_ZN3fooE"], 1, "tuple"),
        # Past the names read ahead of the one being looked up.
        (["_ZN3fooE"] * 20 + [1.5] + ["main"] * 19, 20, "float"),
    ],
)
def test_an_item_that_is_not_a_str(implementation, names, index, kind):
    run = IMPLEMENTATIONS[implementation]
    for errors in ("keep", "raise"):
        with pytest.raises(TypeError) as raised:
            run(names, errors=errors)
        assert str(raised.value) == "demangle_many: names[{}] is {}, not str".format(index, kind)


def test_an_iterable_that_raises_midway():
    def names():
        yield "_ZN3fooE"
        yield "main"
        raise LookupError("the symbol table ended early")

    with pytest.raises(LookupError, match="ended early"):
        demangle_many(names())


ERRORS_MESSAGE = '\'errors\' must be "keep", "none" or "raise", not '


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"errors": "ignore"}, ValueError, ERRORS_MESSAGE + "'ignore'"),
        ({"errors": "KEEP"}, ValueError, ERRORS_MESSAGE + "'KEEP'"),
        ({"errors": None}, ValueError, ERRORS_MESSAGE + "None"),
        ({"errors": b"keep"}, ValueError, ERRORS_MESSAGE + "b'keep'"),
        ({"threads": 0}, ValueError, "'threads' must be at least 1, not 0"),
        ({"threads": -2}, ValueError, "'threads' must be at least 1, not -2"),
        ({"threads": 2.0}, TypeError, "'threads' must be an int or None, not float"),
        ({"threads": "2"}, TypeError, "'threads' must be an int or None, not str"),
        ({"threads": True}, TypeError, "'threads' must be an int or None, not bool"),
    ],
)
def test_bad_options(options, error, message):
    with pytest.raises(error) as raised:
        demangle_many(["_ZN3fooE"], **options)
    assert type(raised.value) is error
    assert str(raised.value) == "demangle_many() argument " + message


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_include_hash_is_checked_as_demangle_checks_it(value):
    with pytest.raises(TypeError) as expected:
        tolvimer.demangle("_ZN3fooE", include_hash=value)
    with pytest.raises(TypeError) as raised:
        demangle_many(["_ZN3fooE"], include_hash=value)
    assert str(raised.value) == str(expected.value)


def test_include_hash_takes_numpy_booleans():
    numpy = pytest.importorskip("numpy")
    names = ["_RNvCs9_3foo3bar"]
    assert demangle_many(names, include_hash=numpy.bool_(True)) == ["foo[b]::bar"]
    assert demangle_many(names, include_hash=numpy.bool_(False)) == ["foo::bar"]


class Three:
    def __index__(self):
        return 3


@pytest.mark.parametrize("make", [int, lambda n: Three()], ids=["int", "__index__"])
def test_threads_takes_any_integer(make):
    names = many_distinct_names(5000)
    assert demangle_many(names, threads=make(3)) == demangle_many(names, threads=1)


def test_threads_takes_numpy_integers_but_not_booleans():
    numpy = pytest.importorskip("numpy")
    assert demangle_many(["_ZN3fooE"] * 300, threads=numpy.int64(2)) == ["foo"] * 300
    with pytest.raises(ValueError, match="'threads' must be at least 1, not 0"):
        demangle_many(["_ZN3fooE"], threads=numpy.uint8(0))
    with pytest.raises(TypeError, match="'threads' must be an int or None, not bool"):
        demangle_many(["_ZN3fooE"], threads=numpy.bool_(True))


def test_threads_beyond_the_cap_are_accepted():
    assert demangle_many(["_ZN3fooE"] * 3, threads=10**30) == ["foo"] * 3


def test_duplicates_and_equal_results_share_one_object():
    legacy = "_ZN3foo3bar17h0123456789abcdefE"
    other_hash = "_ZN3foo3bar17hfedcba9876543210E"
    # An equal name made afresh, not the same object.
    copy = "".join(["_ZN3foo3bar", "17h0123456789abcdefE"])
    assert copy is not legacy
    out = demangle_many([legacy, other_hash, copy, legacy, "_ZN3foo3barE"])
    assert out == ["foo::bar"] * 5
    assert all(result is out[0] for result in out)
    plain = demangle_many([legacy, other_hash, copy], include_hash=True)
    assert plain == ["foo::bar::h0123456789abcdef", "foo::bar::hfedcba9876543210"] + [
        "foo::bar::h0123456789abcdef"
    ]
    assert plain[0] is plain[2] and plain[0] is not plain[1]


@pytest.mark.parametrize("threads", [1, 4])
def test_objects_that_repeat_and_equal_copies_that_repeat(threads):
    # Each name as one object repeated and as an equal copy repeated too,
    # close together (within one slice of the call) and far apart, so that
    # a repeat is found by the object's address or by its text.
    originals = real_symbols()[:300] + ["main", "_Z3fooi"]
    copies = [name.encode("utf-8").decode("utf-8") for name in originals]
    rng = random.Random(11)
    names = originals + [rng.choice(rng.choice((originals, copies))) for _ in range(40_000)]
    names += copies[::-1] + originals
    out = demangle_many(names, threads=threads)
    for name, result in zip(names, out):
        expected = reference(name, False)
        if isinstance(expected, str):
            assert result == expected
        else:
            assert result is name
    first = {}
    for name, result in zip(names, out):
        if result is not name:
            assert first.setdefault(result, result) is result


def test_kept_names_are_the_objects_passed():
    names = ["main", "".join(["ma", "in"]), "_Z3fooi", "main"]
    out = demangle_many(names)
    assert out == names
    assert all(result is name for result, name in zip(out, names))


def test_the_number_of_threads_does_not_change_the_results():
    names = corpus() + real_symbols()
    names += [name + ".llvm.0A1B" for name in names[::5]] + NOT_RUST
    for include_hash in (False, True):
        results = {
            threads: demangle_many(names, include_hash=include_hash, threads=threads)
            for threads in (1, 2, 8, None)
        }
        assert results[1] == [
            tolvimer.demangle(name, include_hash=include_hash)
            if isinstance(reference(name, include_hash), str)
            else name
            for name in names
        ]
        for threads in (2, 8, None):
            assert results[threads] == results[1], threads


def test_the_package_loads_the_batch_module_on_first_use():
    script = textwrap.dedent(
        """
        import sys
        import tolvimer_tools
        print("tolvimer_tools._batch" in sys.modules)
        from tolvimer_tools import demangle_many
        print("tolvimer_tools._batch" in sys.modules, demangle_many.__module__)
        print(tolvimer_tools.demangle_many is demangle_many)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert result.stdout == "False\nTrue tolvimer_tools._batch\nTrue\n", result.stderr
    with pytest.raises(AttributeError, match="no attribute 'undefined'"):
        tolvimer_tools.undefined  # noqa: B018


def many_distinct_names(count):
    """`count` distinct legacy names, each demangling to its own text."""
    return ["_ZN4core{}f{}E".format(len(str(i)) + 1, i) for i in range(count)]


@pytest.mark.parametrize("threads", [1, 4])
def test_an_interrupt_ends_the_call(threads):
    names = many_distinct_names(10**6)
    sample = names[::100_000]
    counts = [sys.getrefcount(name) for name in sample]
    threads_before = threading.active_count()
    main = threading.main_thread().ident
    # The signal is sent while the call runs; the call is repeated in case
    # the whole batch ended before it came.
    timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
    interrupted = False
    timer.start()
    try:
        for _ in range(20):
            demangle_many(names, threads=threads)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        timer.cancel()
        timer.join()
    assert interrupted
    assert threading.active_count() == threads_before
    assert [sys.getrefcount(name) for name in sample] == counts


def test_the_names_keep_their_reference_counts():
    names = corpus()[:500] + NOT_RUST + [Name("_ZN3fooE")]
    counts = [sys.getrefcount(name) for name in names]
    for errors in ("keep", "none"):
        out = demangle_many(names, errors=errors, threads=4)
        del out
        assert [sys.getrefcount(name) for name in names] == counts
    with pytest.raises(DemangleError):
        demangle_many(names, errors="raise")
    with pytest.raises(TypeError):
        demangle_many(names + [1])
    assert [sys.getrefcount(name) for name in names] == counts


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs os.fork and setitimer")
@pytest.mark.parametrize(
    "threads",
    [
        1,
        pytest.param(
            4,
            marks=pytest.mark.skipif(
                bool(os.environ.get("TOLVIMER_SANITIZED")),
                # The C library's allocator is made consistent in the child of
                # a fork; the sanitizer's own allocator is not, when another
                # thread was inside it at the fork.
                reason="a fork while helper threads allocate hangs in the sanitizer's allocator",
            ),
        ),
    ],
)
def test_fork_from_a_signal_handler_during_a_call(threads):
    # The child of a fork made while the call runs has none of the call's
    # helper threads: its call must end on its own, with the right results.
    script = textwrap.dedent(
        """
        import os, signal, sys, time
        from tolvimer_tools import demangle_many
        names = ["_ZN4core{}f{}E".format(len(str(i)) + 1, i) for i in range(1000000)]
        expected = ["core::f{}".format(i) for i in range(1000000)]
        children = []

        def fork(signum, frame):
            # Handlers may run inside one another (a fork can take longer
            # than the timer's period), and a child inherits a signal that
            # the interpreter has noted but not yet handled: the slot is
            # taken and the timer stopped before the fork, so that there is
            # only one.
            if not children:
                children.append(None)
                signal.setitimer(signal.ITIMER_REAL, 0)
                children[0] = os.fork()

        signal.signal(signal.SIGALRM, fork)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        ok = demangle_many(names, threads=THREADS) == expected
        signal.setitimer(signal.ITIMER_REAL, 0)
        if children == [0]:
            os._exit(0 if ok else 3)
        assert ok and children, "the call ended before the fork"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pid, status = os.waitpid(children[0], os.WNOHANG)
            if pid:
                print("child exit", os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.05)
        else:
            os.kill(children[0], signal.SIGKILL)
            print("child hung")
        """
    ).replace("THREADS", str(threads))
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert result.stdout == "child exit 0\n", result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_fork_after_a_call():
    # In a process of its own: the test process may run threads of its own
    # that a fork must not copy.
    script = textwrap.dedent(
        """
        import os
        from tolvimer_tools import demangle_many
        names = ["_ZN4core{}f{}E".format(len(str(i)) + 1, i) for i in range(100000)]
        expected = ["core::f{}".format(i) for i in range(100000)]
        assert demangle_many(names, threads=4) == expected
        pid = os.fork()
        if pid == 0:
            ok = demangle_many(names, threads=4) == expected
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert result.stdout == "0\n", result.stderr
