"""Tests of the extension module tolvimer as Python sees it."""
