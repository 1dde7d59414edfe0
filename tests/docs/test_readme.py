"""The Python examples of the documentation run as written: every `python`
block of README.md, ARCHITECTURE.md, CONTRIBUTING.md and docs/*.md, as a
doctest."""

import doctest
import re
from pathlib import Path

import pytest

from tests.support.documents import DOCUMENTS, ROOT

# The files whose examples the tests must find, so that a moved or renamed
# file cannot take its examples out of the suite unnoticed.
WITH_EXAMPLES = {"README.md", "python.md"}


def python_blocks(path: Path):
    return re.findall(r"```python\n(.*?)```", path.read_text(encoding="utf-8"), flags=re.S)


def test_the_examples_are_found():
    found = {path.name for path in DOCUMENTS if path.is_file() and python_blocks(path)}
    assert WITH_EXAMPLES <= found


@pytest.mark.parametrize(
    "path",
    [path for path in DOCUMENTS if path.is_file()],
    ids=lambda path: str(path.relative_to(ROOT)),
)
def test_python_examples(path):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs: dict = {}
    name = str(path.relative_to(ROOT))
    for number, block in enumerate(python_blocks(path)):
        # Later blocks of a file use what earlier ones imported.
        test = parser.get_doctest(block, globs, f"{name} block {number}", str(path), 0)
        runner.run(test, clear_globs=False)
        globs.update(test.globs)
    assert runner.failures == 0
