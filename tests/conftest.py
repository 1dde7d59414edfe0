"""Fixtures shared by the test modules."""

from core_renderer import fenced, raw, raw_build, steps  # noqa: F401
