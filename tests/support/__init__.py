"""Helpers shared by the tests, the benchmarks (bench/) and the tools (tools/).

- v0_text: building blocks of v0 symbols;
- worst_cases: the hard shapes of the benchmarks;
- core_renderer: the helper executables of tests/core and their fixtures
  (imports pytest);
- text_reference: the reference engine of the text filter, PythonRewriter;
- batch_reference: the reference of demangle_many, demangle_many_python.

Importing the package imports none of them.
"""
