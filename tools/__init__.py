"""Development tools; those written in Python run from the repository root as modules, `python -m tools.compare_cores`."""
