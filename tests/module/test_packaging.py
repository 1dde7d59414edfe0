"""The installed distribution: its version, as the command and the source tree
state it, and its licence metadata and files."""

import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LICENSE_FILES = ("LICENSE-MIT", "LICENSE-APACHE")


@pytest.fixture(scope="module")
def distribution():
    return metadata.distribution("tolvimer")


def pyproject_version(text):
    """The `version` of the [project] table of a pyproject.toml text."""
    if sys.version_info >= (3, 11):
        import tomllib

        return tomllib.loads(text)["project"]["version"]
    project = re.search(r"^\[project\]$(.*?)(?=^\[)", text, re.M | re.S).group(1)
    return re.search(r'^version\s*=\s*"([^"]+)"', project, re.M).group(1)


def test_command_reports_the_installed_version(distribution):
    result = subprocess.run(
        [sys.executable, "-m", "tolvimer_tools", "--version"], capture_output=True, text=True
    )
    if result.returncode == 2 and "unrecognized arguments: --version" in result.stderr:
        pytest.skip("this tolvimer command has no --version option")
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        f"tolvimer {distribution.version}\n",
        "",
    )


def test_package_version_is_read_on_first_use(distribution):
    # The version is the distribution's; reading it loads importlib.metadata,
    # which importing the package does not.
    script = (
        "import sys, tolvimer_tools\n"
        "loaded = 'importlib.metadata' in sys.modules\n"
        "print(loaded, tolvimer_tools.__version__, tolvimer_tools.__version__)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout.split() == ["False", distribution.version, distribution.version]
    assert result.stderr == ""


def test_installed_version_is_the_source_version(distribution):
    """A wheel built from another version of the sources fails here rather
    than in some test of changed behaviour."""
    pyproject = ROOT / "pyproject.toml"
    if not pyproject.is_file():
        pytest.skip("no pyproject.toml beside the tests")
    assert distribution.version == pyproject_version(pyproject.read_text(encoding="utf-8"))


def test_license_expression(distribution):
    assert distribution.metadata["License-Expression"] == "MIT OR Apache-2.0"
    assert not [
        c for c in distribution.metadata.get_all("Classifier") or [] if c.startswith("License ::")
    ]


@pytest.mark.parametrize("name", LICENSE_FILES)
def test_license_file_installed(distribution, name):
    assert name in distribution.metadata.get_all("License-File")
    installed = [f for f in distribution.files or [] if f.name == name]
    assert [f.parent.name for f in installed] == ["licenses"], installed
    text = Path(str(distribution.locate_file(installed[0]))).read_text(encoding="utf-8")
    assert "Copyright (c) the tolvimer developers" in text
