"""Tests of the demangler core: its grammars, limits and outputs."""
