"""demangle_many mapped over partitions in other processes: multiprocessing
pools (each start method) and a Dask cluster of worker processes.

What crosses a process boundary is pickled: the names, the results and a
DemangleError raised in a worker. The results must equal one serial call in
this process, and an error must arrive here as the same type with the same
message (and, on 3.11 and later, the note naming the failing index). The
scripts of docs/scale-out.md run here as written, in a child interpreter,
and their output is checked.
"""

from __future__ import annotations

import multiprocessing
import os
import pickle
import re
import subprocess
import sys
from functools import partial
from pathlib import Path

import pytest

import tolvimer
from tolvimer import DemangleError
from tolvimer_tools import demangle_many

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "scale-out.md"
NOTES = sys.version_info >= (3, 11)
START_METHODS = multiprocessing.get_all_start_methods()
EXTRA = "the test-scale-out extra (pip install '.[test-scale-out]')"

# Names that are no Rust symbol or cannot be demangled; the lone surrogate
# only where the names travel as Python objects (Arrow cannot hold it).
NOT_DEMANGLED = ["main", "", "_ZN3foo", "_RNvB_3foo", "_RNvB0_3foo", "_Z3fooi", "résumé"]
LONE_SURROGATE = "_RNv\udc80"


def read_lines(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def table_names():
    """The real symbols of both schemes, with the names that fail spread
    among them, and each name twice (the second time a distinct but equal
    str): some 2000 names, so that threads=None starts helper threads."""
    real = read_lines(ROOT / "tests" / "data" / "real_v0_symbols.txt") + read_lines(
        ROOT / "tests" / "data" / "real_legacy_symbols.txt"
    )
    names = list(real)
    for offset, name in enumerate(NOT_DEMANGLED):
        names.insert(offset * len(real) // len(NOT_DEMANGLED), name)
    return names + [name.encode("utf-8").decode("utf-8") for name in names]


def chunks(names, size):
    return [names[start : start + size] for start in range(0, len(names), size)]


def expected_error(call):
    """The exception that `call` raises in this process."""
    with pytest.raises((DemangleError, UnicodeEncodeError)) as caught:
        call()
    return caught.value


def assert_same_error(raised, expected):
    assert type(raised) is type(expected)
    assert str(raised) == str(expected)
    assert raised.args == expected.args
    assert getattr(raised, "__notes__", None) == getattr(expected, "__notes__", None)


# Pickling: what a pool or a cluster does to everything it moves.


def raised_by_demangle(symbol):
    return expected_error(lambda: tolvimer.demangle(symbol))


def raised_by_batch(names):
    return expected_error(lambda: demangle_many(names, errors="raise"))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: raised_by_demangle("_ZN3foo"), id="not-rust"),
        pytest.param(lambda: raised_by_demangle("_RNvB_3foo"), id="recursion-limit"),
        pytest.param(lambda: raised_by_demangle("_RNvB0_3foo"), id="invalid-syntax"),
        pytest.param(lambda: raised_by_batch(["_RNvC3foo3bar", "main"]), id="batch-with-note"),
        pytest.param(lambda: DemangleError(), id="no-arguments"),
        pytest.param(lambda: DemangleError("custom", 7), id="two-arguments"),
    ],
)
def test_demangle_error_survives_pickling(make, protocol):
    error = make()
    copy = pickle.loads(pickle.dumps(error, protocol))
    assert type(copy) is DemangleError  # the module's own class, found by name
    assert isinstance(copy, ValueError)
    assert_same_error(copy, error)
    if NOTES and error.args and error.args[0].endswith(": main"):
        assert copy.__notes__ == ["while demangling names[1]"]


@pytest.mark.parametrize("errors", ["keep", "none"])
def test_results_survive_pickling_with_their_sharing(errors):
    names = table_names()
    results = demangle_many(names, errors=errors)
    copy = pickle.loads(pickle.dumps(results, pickle.HIGHEST_PROTOCOL))
    assert copy == results
    # Equal results of one call are one object (but for the names kept as
    # they came), and stay one after the trip.
    half = len(names) // 2
    shared = [i for i in range(half) if results[i] is results[half + i] is not None]
    assert len(shared) >= half - len(NOT_DEMANGLED)
    assert all(copy[i] is copy[half + i] for i in shared)


# multiprocessing pools


@pytest.fixture(params=START_METHODS)
def pool(request):
    with multiprocessing.get_context(request.param).Pool(2) as workers:
        yield workers


@pytest.mark.parametrize("include_hash", [False, True])
@pytest.mark.parametrize(
    ("errors", "threads", "size"),
    [
        ("none", 1, 300),  # one core per process: the call stays on its thread
        ("keep", None, 4000),  # one chunk, long enough for helper threads
        ("keep", 4, 700),  # helper threads in every worker, forked ones too
    ],
)
def test_pool_results_equal_a_serial_run(pool, include_hash, errors, threads, size):
    names = table_names() + [LONE_SURROGATE]
    serial = demangle_many(names, include_hash=include_hash, errors=errors)
    work = partial(demangle_many, include_hash=include_hash, errors=errors, threads=threads)
    parts = pool.map(work, chunks(names, size))
    assert [result for part in parts for result in part] == serial


@pytest.mark.parametrize(
    ("function", "argument", "good"),
    [
        (tolvimer.demangle, "_RNvB_3foo", "_RNvC3foo3bar"),
        (tolvimer.demangle, LONE_SURROGATE, "_RNvC3foo3bar"),
        (
            partial(demangle_many, errors="raise", threads=1),
            ["_RNvC3foo3bar", "_ZN3foo"],
            ["_RNvC3foo3bar"],
        ),
        (partial(demangle_many, errors="raise", threads=4), table_names(), ["_RNvC3foo3bar"]),
    ],
    ids=["demangle", "demangle-surrogate", "batch", "batch-threads"],
)
def test_pool_worker_error_arrives_in_the_parent(pool, function, argument, good):
    expected = expected_error(lambda: function(argument))
    with pytest.raises(type(expected)) as raised:
        pool.apply(function, (argument,))
    assert_same_error(raised.value, expected)
    # A map whose one failing chunk raises, after one that succeeds.
    with pytest.raises(type(expected)) as raised:
        pool.map(function, [good, argument, good])
    assert_same_error(raised.value, expected)


# A Dask cluster of worker processes


def demangle_partition(symbols, include_hash=False, errors="none"):
    import pandas as pd

    results = demangle_many(symbols.tolist(), include_hash=include_hash, errors=errors, threads=1)
    return pd.Series(results, index=symbols.index, dtype=object)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed", reason="needs " + EXTRA)
    pytest.importorskip("dask.dataframe", reason="needs " + EXTRA)
    pytest.importorskip("pandas", reason="needs " + EXTRA)
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        # No dashboard; the HTTP routes of the scheduler and the workers on
        # free loopback ports (older releases listen on every interface
        # otherwise, the scheduler at 8787).
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        worker_dashboard_address="127.0.0.1:0",
    )
    with cluster, distributed.Client(cluster) as client:
        yield client


def symbol_frame(npartitions):
    import dask.dataframe as dd
    import pandas as pd

    return dd.from_pandas(pd.DataFrame({"symbol": table_names()}), npartitions=npartitions)


def test_dask_runs_on_two_worker_processes(dask_client):
    pids = dask_client.run(os.getpid)
    assert len(pids) == 2
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()


@pytest.mark.parametrize("include_hash", [False, True])
@pytest.mark.parametrize("errors", ["none", "keep"])
def test_dask_map_partitions_equals_a_serial_run(dask_client, include_hash, errors):
    frame = symbol_frame(npartitions=5)
    frame["demangled"] = frame["symbol"].map_partitions(
        demangle_partition, include_hash=include_hash, errors=errors, meta=("demangled", object)
    )
    result = frame.compute()
    names = table_names()
    assert list(result["symbol"]) == names
    assert list(result["demangled"]) == demangle_many(
        names, include_hash=include_hash, errors=errors
    )


@pytest.mark.parametrize(
    ("function", "argument"),
    [
        (tolvimer.demangle, "_RNvB0_3foo"),
        (partial(demangle_many, errors="raise", threads=1), ["_RNvC3foo3bar", "_ZN3foo"]),
    ],
    ids=["demangle", "batch"],
)
def test_dask_worker_error_arrives_in_the_client(dask_client, function, argument):
    expected = expected_error(lambda: function(argument))
    future = dask_client.submit(function, argument, pure=False)
    with pytest.raises(DemangleError) as raised:
        future.result()
    assert_same_error(raised.value, expected)


def test_dask_partition_error_arrives_in_the_client(dask_client):
    import dask.dataframe as dd
    import pandas as pd

    # Real symbols only, but for one bad name inside the third partition of five.
    names = [name for name in table_names() if name not in NOT_DEMANGLED]
    frame = dd.from_pandas(pd.DataFrame({"symbol": names}), npartitions=5)
    start, stop = frame.divisions[2], frame.divisions[3]
    names[(start + stop) // 2] = "_RNvB_3foo"
    frame = dd.from_pandas(pd.DataFrame({"symbol": names}), npartitions=5)
    assert frame.divisions[2:4] == (start, stop)
    expected = expected_error(lambda: demangle_many(names[start:stop], errors="raise"))
    demangled = frame["symbol"].map_partitions(
        demangle_partition, errors="raise", meta=("demangled", object)
    )
    with pytest.raises(DemangleError) as raised:
        demangled.compute()
    assert_same_error(raised.value, expected)


# The guide's scripts, run as a user runs them


def guide_scripts():
    """{file name: (code, the expected output or None)} of the guide's
    Python blocks that begin with a `# file: NAME` line; a text block right
    after one is what the script prints."""
    text = GUIDE.read_text(encoding="utf-8")
    blocks = re.finditer(r"```(\w+)\n(.*?)```\n", text, re.S)
    scripts = {}
    last = None
    end = None
    for block in blocks:
        kind, body = block.group(1), block.group(2)
        if kind == "python":
            first = body.split("\n", 1)[0]
            match = re.fullmatch(r"# file: (\S+)", first)
            last = match.group(1) if match else None
            if last:
                scripts[last] = [body, None]
        elif kind == "text" and last and not text[end : block.start()].strip():
            scripts[last][1] = body
            last = None
        end = block.end()
    return scripts


def write_script(directory, name, replacements=()):
    code, _ = guide_scripts()[name]
    for old, new in replacements:
        assert old in code, "{} lacks {!r}".format(name, old)
        code = code.replace(old, new)
    path = directory / name
    path.write_text(code, encoding="utf-8")
    return path


def run(arguments, cwd):
    done = subprocess.run(
        [sys.executable, *map(str, arguments)],
        cwd=str(cwd),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_guide_has_its_scripts():
    scripts = guide_scripts()
    assert sorted(scripts) == [
        "demangle_dask.py",
        "demangle_pool.py",
        "errors_across_processes.py",
        "errors_on_dask.py",
    ]
    assert scripts["errors_across_processes.py"][1] is not None
    assert scripts["errors_on_dask.py"][1] is not None


def write_symbol_table(path, names):
    pa = pytest.importorskip("pyarrow", reason="needs " + EXTRA)
    pq = pytest.importorskip("pyarrow.parquet", reason="needs " + EXTRA)
    numbers = list(range(len(names)))
    pq.write_table(pa.table({"symbol": names, "row": numbers}), str(path), row_group_size=128)


def check_demangled_table(source, target):
    import pyarrow.parquet as pq

    table = pq.read_table(str(target))
    rows = sorted(
        zip(
            table.column("row").to_pylist(),
            table.column("symbol").to_pylist(),
            table.column("demangled").to_pylist(),
        )
    )
    names = pq.read_table(str(source)).column("symbol").to_pylist()
    assert [row for row, _, _ in rows] == list(range(len(names)))
    assert [symbol for _, symbol, _ in rows] == names
    assert [demangled for _, _, demangled in rows] == demangle_many(names, errors="none")


# Starts the script as its main module under a chosen start method, as
# `python SCRIPT ARGS...` would; spawned workers import it again by path.
UNDER_START_METHOD = (
    "import multiprocessing, runpy, sys\n"
    "multiprocessing.set_start_method(sys.argv[1])\n"
    "sys.argv = sys.argv[2:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


@pytest.mark.parametrize("method", START_METHODS)
def test_guide_pool_script(tmp_path, method):
    source, target = tmp_path / "symbols.parquet", tmp_path / "demangled.parquet"
    write_symbol_table(source, table_names())
    # Small batches and two processes: many batches, more than are let in flight.
    script = write_script(
        tmp_path,
        "demangle_pool.py",
        [
            ("BATCH_ROWS = 100_000", "BATCH_ROWS = 50"),
            ("PROCESSES = os.cpu_count() or 1", "PROCESSES = 2"),
        ],
    )
    run(["-c", UNDER_START_METHOD, method, script, source, target], tmp_path)
    check_demangled_table(source, target)


def test_guide_dask_script(tmp_path):
    pytest.importorskip("distributed", reason="needs " + EXTRA)
    source, target = tmp_path / "symbols.parquet", tmp_path / "demangled"
    write_symbol_table(source, table_names())
    script = write_script(
        tmp_path,
        "demangle_dask.py",
        [
            ("WORKERS = 4", "WORKERS = 2"),
            ('PARTITION_BYTES = "64MiB"', 'PARTITION_BYTES = "32KiB"'),
        ],
    )
    run([script, source, target], tmp_path)
    assert len(list(target.glob("*.parquet"))) > 1
    check_demangled_table(source, target)


@pytest.mark.parametrize(
    "name",
    ["errors_across_processes.py", "errors_on_dask.py"],
)
def test_guide_error_scripts_print_what_the_guide_shows(tmp_path, name):
    if name == "errors_on_dask.py":
        pytest.importorskip("distributed", reason="needs " + EXTRA)
    script = write_script(tmp_path, name)
    assert run([script], tmp_path) == guide_scripts()[name][1]
