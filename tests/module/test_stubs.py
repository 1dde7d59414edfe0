"""The type stubs of the extension module, as type checkers see them.

The wheel ships a stub-only package, tolvimer-stubs, beside the extension.
These tests use the installed copy: they check that it lies next to the
module, that mypy and pyright find it and accept correct uses while flagging
wrong ones, that mypy's stubtest finds it consistent with the module itself,
and that the command-line package passes mypy --strict against it. Nothing is
built or installed here; the test extra brings mypy and pyright, and
without them the checks are skipped.
"""

import ast
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tolvimer

# Correct uses, then one wrong use per line marked with the error code that
# mypy gives it (older releases of mypy give "misc" where newer ones give
# "call-arg").
SAMPLE = textwrap.dedent(
    """\
    import tolvimer
    from tolvimer import DemangleError, demangle

    plain: str = demangle("_ZN3foo3barE")
    hashed: str = demangle(symbol="_ZN3foo17h0123456789abcdefE", include_hash=True)
    names: list[str] = tolvimer.__all__
    try:
        demangle("main", include_hash=False)
    except DemangleError as error:
        reason: ValueError = error
        message: str = str(error)

    demangle(b"_ZN3fooE")  # expect: arg-type
    demangle("_ZN3fooE", include_hash="yes")  # expect: arg-type
    demangle("_ZN3fooE", include_hash=1)  # expect: arg-type
    demangle("_ZN3fooE", True)  # expect: call-arg
    count: int = demangle("_ZN3fooE")  # expect: assignment
    missing = tolvimer.undefined_name  # expect: attr-defined
    failure: DemangleError = ValueError("x")  # expect: assignment
    """
)

EXPECTED = {
    (number, match.group(1))
    for number, line in enumerate(SAMPLE.splitlines(), start=1)
    for match in [re.search(r"# expect: (\S+)$", line)]
    if match
}

MYPY_ERROR = re.compile(r"^[^:]+:(\d+): error: .*\[([a-z-]+)\]$")
MYPY_OLD_CODES = {"misc": "call-arg"}


def is_installed(distribution):
    try:
        importlib.metadata.distribution(distribution)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def run(command, cwd):
    environment = dict(os.environ)
    environment.pop("MYPYPATH", None)
    # Otherwise pyright's launcher asks the package index for a newer release.
    environment["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"
    return subprocess.run(
        command,
        cwd=str(cwd),
        env=environment,
        capture_output=True,
        text=True,
        timeout=600,
    )


@pytest.fixture(scope="module")
def installed_stubs():
    """The stub file of the installed wheel, which must lie beside tolvimer."""
    try:
        distribution = importlib.metadata.distribution("tolvimer")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tolvimer is not installed from its wheel")
    module_dir = Path(tolvimer.__file__).resolve().parent
    if Path(str(distribution.locate_file(""))).resolve() != module_dir:
        pytest.skip("the imported tolvimer is not the installed one")
    recorded = {str(path) for path in distribution.files or []}
    assert "tolvimer-stubs/__init__.pyi" in recorded
    stubs = module_dir / "tolvimer-stubs" / "__init__.pyi"
    assert stubs.is_file()
    return stubs


@pytest.fixture(scope="module")
def mypy():
    if not is_installed("mypy"):
        pytest.skip("mypy is not installed (it comes with the test extra)")
    return [sys.executable, "-m", "mypy"]


def mypy_options(work):
    config = work / "mypy.ini"
    config.write_text("[mypy]\n")
    return [
        "--config-file",
        str(config),
        "--cache-dir",
        str(work / "cache"),
        "--no-incremental",
        "--no-pretty",
        "--hide-error-context",
        "--no-error-summary",
        "--show-error-codes",
    ]


def test_stubs_declare_exactly_the_module_attributes(installed_stubs):
    tree = ast.parse(installed_stubs.read_text())
    declared = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared[node.name] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                declared[target.id] = node.value
    public = {name for name in vars(tolvimer) if not name.startswith("_")}
    assert {name for name in declared if not name.startswith("_")} == public
    assert ast.literal_eval(declared["__all__"]) == tolvimer.__all__


def mypy_errors(mypy, tmp_path, name, text):
    """mypy --strict over `text`, written as `name`: its result and the
    (line, error code) of every error it reports."""
    sample = tmp_path / name
    sample.write_text(text)
    result = run(mypy + ["--strict"] + mypy_options(tmp_path) + [sample.name], tmp_path)
    reported = set()
    for line in result.stdout.splitlines():
        if ": note: " in line:
            continue
        match = MYPY_ERROR.match(line)
        assert match, "unexpected mypy output: " + line
        code = MYPY_OLD_CODES.get(match.group(2), match.group(2))
        reported.add((int(match.group(1)), code))
    return result, reported


def test_mypy_reports_exactly_the_wrong_uses(installed_stubs, mypy, tmp_path):
    result, reported = mypy_errors(mypy, tmp_path, "sample.py", SAMPLE)
    assert reported == EXPECTED, result.stdout + result.stderr
    assert result.returncode == 1


def test_stubtest_finds_the_stubs_consistent_with_the_module(installed_stubs, mypy, tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    result = run(
        mypy[:-1] + ["mypy.stubtest", "--mypy-config-file", str(config), "tolvimer"],
        tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_cli_package_passes_mypy_strict(installed_stubs, mypy, tmp_path):
    import tolvimer_tools

    package = Path(tolvimer_tools.__file__).parent
    assert (package / "py.typed").is_file()
    shutil.copytree(
        package, tmp_path / "tolvimer_tools", ignore=shutil.ignore_patterns("__pycache__")
    )
    result = run(mypy + ["--strict"] + mypy_options(tmp_path) + ["-p", "tolvimer_tools"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def find_pyright():
    if is_installed("pyright"):
        return [sys.executable, "-m", "pyright"]
    executable = shutil.which("pyright")
    if executable is not None:
        return [executable]
    pytest.skip("pyright is not installed")


# demangle_many of the command-line package: its overloads on `errors`, in
# the package's Python and in the stub of the native part.
BATCH_SAMPLE = textwrap.dedent(
    """\
    from typing import Optional

    from tolvimer_tools import _scan, demangle_many

    names = ["_ZN3foo3barE", "main"]
    kept: list[str] = demangle_many(names)
    raised: list[str] = demangle_many(iter(names), errors="raise", threads=4)
    nones: list[Optional[str]] = demangle_many(names, include_hash=True, errors="none")
    keys: list[str] = demangle_many(dict.fromkeys(names), errors="keep", threads=None)
    native: list[Optional[str]] = _scan.demangle_many(names, False, "none", 1, True)
    native_kept: list[str] = _scan.demangle_many(names, False, "keep", 1, True)

    wrong: list[str] = demangle_many(names, errors="none")  # expect: assignment
    demangle_many(names, errors="ignore")  # expect: call-overload
    demangle_many([b"_ZN3fooE"])  # expect: list-item
    demangle_many(names, threads="2")  # expect: call-overload
    demangle_many(names, True)  # expect: call-overload
    native_wrong: list[str] = _scan.demangle_many(names, False, "none", 1, True)  # expect: assignment
    """
)


def test_mypy_checks_the_overloads_of_demangle_many(installed_stubs, mypy, tmp_path):
    expected = {
        (number, match.group(1))
        for number, line in enumerate(BATCH_SAMPLE.splitlines(), start=1)
        for match in [re.search(r"# expect: (\S+)$", line)]
        if match
    }
    result, reported = mypy_errors(mypy, tmp_path, "batch_sample.py", BATCH_SAMPLE)
    assert reported == expected, result.stdout + result.stderr


def test_pyright_reports_errors_exactly_on_the_wrong_uses(installed_stubs, tmp_path):
    pyright = find_pyright()
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE)
    (tmp_path / "pyrightconfig.json").write_text("{}")
    result = run(
        pyright + ["--outputjson", "--pythonpath", sys.executable, sample.name],
        tmp_path,
    )
    try:
        report = json.loads(result.stdout)
    except ValueError:
        pytest.fail("pyright did not run: " + result.stdout + result.stderr)
    lines = {
        diagnostic["range"]["start"]["line"] + 1
        for diagnostic in report["generalDiagnostics"]
        if diagnostic["severity"] == "error"
    }
    assert lines == {number for number, _ in EXPECTED}, result.stdout
