"""Type information for the extension module `tolvimer`."""

__all__ = ["DemangleError", "demangle"]

class DemangleError(ValueError):
    """Raised when a symbol cannot be demangled."""

def demangle(symbol: str, *, include_hash: bool = False) -> str:
    """Returns the demangled form of the Rust symbol name `symbol`.

    Both the legacy (`_ZN...E`) and the v0 (`_R...`) manglings are
    understood. By default the parts that identify a particular build (the
    legacy hash, v0 crate disambiguators, v0 integer constant type suffixes)
    are left out; `include_hash=True` keeps them.

    Raises DemangleError when `symbol` is not a Rust symbol or cannot be
    demangled.
    """
