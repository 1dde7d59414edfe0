"""The test suite, by what each part tests:

- core: the demangler core (the C++ in demangle/), through the module and
  through the helper executables built from the C++ sources in tests/core;
- module: the extension module tolvimer itself: its arguments, call shapes,
  attributes, threads, type stubs and the installed distribution;
- tools: the companion package tolvimer_tools: the text filter, the command,
  the text functions and demangle_many;
- docs: the examples of the README;
- support: the helpers the tests share with bench/ and tools/ (no tests);
- data: the real symbols and the golden outputs.

Run from the repository's root, `python -m pytest`, against the installed
package. The repository's root is on the import path (pytest's `pythonpath`
setting), so that `tests.support` imports as a package; the scripts of bench/
and tools/ that use it run as modules from the root (`python -m bench.run`).
"""
