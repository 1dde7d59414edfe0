"""The shell examples of the README that run `tolvimer` print what the
README shows."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def examples():
    text = README.read_text(encoding="utf-8")
    found = []
    for block in re.findall(r"```sh\n(.*?)```", text, flags=re.S):
        for example in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = example.partition("\n")
            # Only the self-contained examples: no files, no other tools.
            if "tolvimer" in command and " < " not in command and "diff" not in command:
                found.append(pytest.param(command, output, id=command[:60]))
    return found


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
