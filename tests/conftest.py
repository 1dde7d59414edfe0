"""Fixtures shared by the test modules."""

from core_renderer import core_variants, raw, raw_build, steps  # noqa: F401
