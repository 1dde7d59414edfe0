"""Access to the core renderer's raw output (error markers included), through
a small executable built from tests/core with CMake once per test session.

TOLVIMER_CORE_DEFINES may hold CMake definitions (`-DNAME=VALUE`, separated
by spaces) for every build of the helpers, such as `-DTOLVIMER_PORTABLE=ON`
for a run of the suite against a core built that way. The builds of
`core_variants` add their own to those."""

from __future__ import annotations

import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import pytest

ROOT = Path(__file__).resolve().parents[2]


class RawRenderer:
    def __init__(self, executable: Path):
        self.executable = executable

    def render_many(self, symbols, small_window=False):
        """For each symbol: None when it is not recognised, else the pair
        (alternate form, plain form) as the renderer wrote them. With
        `small_window` the output starts in a window of 8 bytes."""
        data = "".join(s.encode("utf-8", "surrogatepass").hex() + "\n" for s in symbols)
        command = [str(self.executable)] + (["--small-window"] if small_window else [])
        out = subprocess.run(
            command, input=data, capture_output=True, text=True, check=True
        ).stdout.splitlines()
        results = []
        for line in out:
            if line == "-":
                results.append(None)
            else:
                alternate, plain = line.split(" ")
                results.append(tuple(bytes.fromhex(h).decode("utf-8") for h in (alternate, plain)))
        return results

    def render(self, symbol):
        return self.render_many([symbol])[0]


TARGETS = ("render_raw", "render_steps", "render_fenced", "header_example", "front_door")


def _build(tmp: Path, defines=()) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is needed to build the raw renderer")
    build = tmp / "build"
    defines = [*shlex.split(os.environ.get("TOLVIMER_CORE_DEFINES", "")), *defines]
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        [
            cmake,
            "-S",
            str(ROOT),
            "-B",
            str(build),
            *generator,
            "-DTOLVIMER_PYTHON=OFF",
            "-DTOLVIMER_TESTS=ON",
            "-DCMAKE_BUILD_TYPE=Release",
            *defines,
        ],
        check=True,
        capture_output=True,
    )
    subprocess.run(
        [
            cmake,
            "--build",
            str(build),
            "--target",
            *TARGETS,
            "--parallel",
            str(os.cpu_count() or 2),
        ],
        check=True,
        capture_output=True,
    )
    return build / "tests" / "core"


def _executable(directory: Path, target: str) -> Path:
    exe = directory / target
    return exe.with_suffix(".exe") if sys.platform == "win32" else exe


@pytest.fixture(scope="session")
def raw_build(tmp_path_factory) -> Path:
    """The directory holding the helper executables. TOLVIMER_RENDER_RAW may
    name a prebuilt render_raw, with the other targets beside it."""
    prebuilt = os.environ.get("TOLVIMER_RENDER_RAW")
    if prebuilt:
        return Path(prebuilt).parent
    return _build(tmp_path_factory.mktemp("render_raw"))


# Builds of the helpers against other builds of the core, by name: without
# any fast path, and without SIMD.
CORE_VARIANTS = {
    "fast_paths_off": ("-DTOLVIMER_FAST_PATHS=OFF",),
    "portable": ("-DTOLVIMER_PORTABLE=ON",),
}


@pytest.fixture(scope="session")
def core_variants(tmp_path_factory) -> dict:
    """The directory of the helper executables of each build in
    CORE_VARIANTS, built side by side."""
    tmp = tmp_path_factory.mktemp("core_variants")
    with concurrent.futures.ThreadPoolExecutor(len(CORE_VARIANTS)) as pool:
        futures = {
            name: pool.submit(_build, tmp / name, defines)
            for name, defines in CORE_VARIANTS.items()
        }
        return {name: future.result() for name, future in futures.items()}


@pytest.fixture(scope="session")
def raw(raw_build) -> RawRenderer:
    return RawRenderer(_executable(raw_build, "render_raw"))


class Steps(NamedTuple):
    """What a rendering pass counted: all its steps, those at the targets of
    back-references (which count against the budget), the budget, and
    whether the pass with that budget ran out of it."""

    total: int
    through_backrefs: int
    budget: int
    exhausted: bool


class StepCounter:
    """The work a rendering pass counts, from the render_steps helper."""

    def __init__(self, executable: Path):
        self.executable = executable

    def count_many(self, v0_texts, plain=False):
        """For each v0 text (what follows `_R`): its Steps, in the alternate
        form or, with `plain`, in the plain form."""
        data = "".join(t.encode("ascii").hex() + "\n" for t in v0_texts)
        command = [str(self.executable)] + (["--plain"] if plain else [])
        out = subprocess.run(
            command, input=data, capture_output=True, text=True, check=True
        ).stdout.splitlines()
        results = []
        for line in out:
            total, through_backrefs, budget, state = line.split(" ")
            results.append(
                Steps(int(total), int(through_backrefs), int(budget), state == "exhausted")
            )
        return results

    def cut_many(self, texts_and_budgets, plain=False):
        """For each pair (v0 text, budget): (all steps counted without a
        limit, those through back-references, whether the pass with that
        budget ran out of it, the bytes it wrote up to there)."""
        data = "".join(f"{t.encode('ascii').hex()} {b}\n" for t, b in texts_and_budgets)
        command = [str(self.executable), "--output"] + (["--plain"] if plain else [])
        out = subprocess.run(
            command, input=data, capture_output=True, text=True, check=True
        ).stdout.splitlines()
        results = []
        for line in out:
            total, through_backrefs, _, state, written = line.split(" ")
            results.append(
                (int(total), int(through_backrefs), state == "exhausted", bytes.fromhex(written))
            )
        return results

    def count(self, v0_text, plain=False):
        return self.count_many([v0_text], plain)[0]


@pytest.fixture(scope="session")
def steps(raw_build) -> StepCounter:
    return StepCounter(_executable(raw_build, "render_steps"))


class FencedRenderer:
    """The core's two readings of each symbol, from memory that ends where the
    symbol ends (the page after it cannot be read)."""

    def __init__(self, executable: Path):
        self.executable = executable

    def render_many(self, symbols):
        """For each symbol (a str, or bytes that need not be UTF-8): the four fields (recognition then rendering in the
        alternate and the plain form, then the one-pass writer in both), each
        None when the text is not a symbol, "?" when the one-pass writer left
        it undecided, "!" when rendering failed, or the output."""
        data = "".join(
            (s if isinstance(s, bytes) else s.encode("utf-8", "surrogatepass")).hex() + "\n"
            for s in symbols
        )
        out = subprocess.run(
            [str(self.executable)], input=data, capture_output=True, text=True, check=True
        ).stdout.splitlines()
        if out == ["unsupported"]:
            pytest.skip("memory cannot be fenced on this platform")

        def field(text):
            if text == "-":
                return None
            if text in ("?", "!"):
                return text
            return bytes.fromhex(text[1:]).decode("utf-8")

        return [tuple(field(f) for f in line.split(" ")) for line in out]


@pytest.fixture(scope="session")
def fenced(raw_build) -> FencedRenderer:
    return FencedRenderer(_executable(raw_build, "render_fenced"))
