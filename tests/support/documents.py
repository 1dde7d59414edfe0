"""The documentation files whose examples the tests run."""

from pathlib import Path


def project_root() -> Path:
    """The checkout (or unpacked sdist): the first directory above this file
    that holds pyproject.toml."""
    here = Path(__file__).resolve()
    for directory in here.parents:
        if (directory / "pyproject.toml").is_file():
            return directory
    raise RuntimeError("no pyproject.toml above " + str(here))


ROOT = project_root()
DOCUMENTS = sorted(
    [ROOT / "README.md", ROOT / "ARCHITECTURE.md", ROOT / "CONTRIBUTING.md"]
    + list((ROOT / "docs").glob("*.md"))
)
