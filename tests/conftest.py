"""Fixtures shared by the test modules."""

import pytest

from tests.support.core_renderer import core_variants, fenced, raw, raw_build, steps  # noqa: F401


@pytest.fixture(params=["python", "native"])
def engine(request, monkeypatch):
    """Runs the test once with each engine of the text filter behind the
    public functions of tolvimer_tools (with rewriters of their own): the
    native one, which the package uses, and the Python one, the reference
    (tests/support/text_reference.py), put in its place."""
    import tolvimer_tools
    from tests.support.text_reference import PythonRewriter
    from tolvimer_tools import _text

    if request.param == "python":
        monkeypatch.setattr(_text, "new_rewriter", PythonRewriter)
    monkeypatch.setattr(tolvimer_tools, "_rewriters", {})
    return request.param
