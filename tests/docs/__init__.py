"""Checks of the examples in the documentation."""
