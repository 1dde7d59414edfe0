"""Fixtures shared by the test modules."""

from core_renderer import raw, raw_build, raw_memo_variants  # noqa: F401
