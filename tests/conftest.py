"""Fixtures shared by the test modules."""

from core_renderer import raw, raw_build, steps  # noqa: F401
