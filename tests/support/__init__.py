"""Helpers shared by the tests, the benchmarks (bench/) and the tools (tools/).

- v0_text: building blocks of v0 symbols;
- worst_cases: the hard shapes of the benchmarks;
- core_renderer: the helper executables of tests/core and their fixtures
  (imports pytest).

Importing the package imports none of them.
"""
