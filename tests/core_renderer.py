"""Access to the core renderer's raw output (error markers included), through
a small executable built from tests/core with CMake once per test session."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


class RawRenderer:
    def __init__(self, executable: Path):
        self.executable = executable

    def render_many(self, symbols):
        """For each symbol: None when it is not recognised, else the pair
        (alternate form, plain form) as the renderer wrote them."""
        data = "".join(s.encode("utf-8", "surrogatepass").hex() + "\n" for s in symbols)
        out = subprocess.run(
            [str(self.executable)], input=data, capture_output=True, text=True, check=True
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


def _build(tmp: Path) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is needed to build the raw renderer")
    build = tmp / "build"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), *generator, "-DTOLVIMER_PYTHON=OFF",
         "-DTOLVIMER_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"],
        check=True, capture_output=True,
    )
    subprocess.run(
        [cmake, "--build", str(build), "--target", "render_raw", "--parallel", str(os.cpu_count() or 2)],
        check=True, capture_output=True,
    )
    exe = build / "tests" / "core" / "render_raw"
    if sys.platform == "win32":
        exe = exe.with_suffix(".exe")
    return exe


@pytest.fixture(scope="session")
def raw(tmp_path_factory) -> RawRenderer:
    prebuilt = os.environ.get("TOLVIMER_RENDER_RAW")
    if prebuilt:
        return RawRenderer(Path(prebuilt))
    return RawRenderer(_build(tmp_path_factory.mktemp("render_raw")))
