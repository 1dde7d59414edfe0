"""The shell examples of the documentation that run `tolvimer` print what
the documentation shows: every `$ ` line of the `sh` blocks of README.md,
ARCHITECTURE.md, CONTRIBUTING.md and docs/*.md that runs the command."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.documents import DOCUMENTS, ROOT

# The files whose examples the tests must find, so that a moved or renamed
# file cannot take its examples out of the suite unnoticed.
WITH_EXAMPLES = {"README.md", "cli.md"}


def examples_of(path: Path):
    found = []
    for block in re.findall(r"```sh\n(.*?)```", path.read_text(encoding="utf-8"), flags=re.S):
        for example in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = example.partition("\n")
            # Only the self-contained examples: no files, no other tools.
            if "tolvimer" in command and " < " not in command and "diff" not in command:
                found.append((command, output))
    return found


def examples():
    found = []
    for path in DOCUMENTS:
        if path.is_file():
            name = str(path.relative_to(ROOT))
            for command, output in examples_of(path):
                found.append(pytest.param(command, output, id=f"{name}: {command[:60]}"))
    return found


def test_the_examples_are_found():
    found = {path.name for path in DOCUMENTS if path.is_file() and examples_of(path)}
    assert WITH_EXAMPLES <= found


@pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX shell")
@pytest.mark.parametrize("command, output", examples())
def test_shell_example(command, output):
    script = Path(sys.executable).parent / "tolvimer"
    if not script.exists():
        pytest.skip("the console script is not installed beside the interpreter")
    shell = shutil.which("bash") or "/bin/sh"
    environment = dict(os.environ, PATH=str(script.parent) + os.pathsep + os.environ["PATH"])
    result = subprocess.run(
        [shell, "-c", command],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=environment,
        timeout=120,
    )
    assert result.stdout.decode() == output
