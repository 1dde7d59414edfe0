"""Fixtures shared by the test modules."""

import importlib.util

import pytest

from core_renderer import core_variants, raw, raw_build, steps  # noqa: F401

ENGINES = [
    "python",
    pytest.param(
        "native",
        marks=pytest.mark.skipif(
            importlib.util.find_spec("tolvimer_cli._scan") is None,
            reason="the native engine is not built",
        ),
    ),
]


@pytest.fixture(params=ENGINES)
def engine(request, monkeypatch):
    """Runs the test once with each engine of the text filter behind the
    public functions of tolvimer_cli (with rewriters of their own)."""
    import tolvimer_cli
    from tolvimer_cli import _text

    monkeypatch.setenv(_text.ENGINE_VARIABLE, request.param)
    monkeypatch.setattr(tolvimer_cli, "_rewriters", {})
    return request.param
