"""demangle_many: the names of a whole symbol table demangled in one call.

The work is done by the extension module tolvimer_tools._scan (see
src/_scan/batch.cpp), which is built and installed with the package; this
module checks the options and chooses the number of threads.
"""

from __future__ import annotations

from os import cpu_count
from typing import TYPE_CHECKING, overload

if TYPE_CHECKING:
    from typing import Iterable, Literal, Optional


ERRORS = ("keep", "none", "raise")

# Passed on as the most threads when more are asked for: far beyond what the
# extension module starts (it caps the number itself), within a C ssize_t.
MOST_THREADS = 1 << 16


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        from os import sched_getaffinity
    except ImportError:
        return cpu_count() or 1
    return len(sched_getaffinity(0)) or 1


def check_include_hash(value: object) -> bool:
    """`include_hash` as `tolvimer.demangle` takes it: True or False, or a
    NumPy boolean scalar (converted by its type's __bool__)."""
    kind = type(value)
    if kind is bool:
        return value is True
    if getattr(kind, "__module__", None) == "numpy" and getattr(kind, "__name__", None) in (
        "bool_",
        "bool",
    ):
        converted = kind.__bool__(value)  # type: ignore[attr-defined]
        if type(converted) is bool:
            return converted
        kind = type(converted)
    raise TypeError(
        "argument 'include_hash': '{}' object cannot be converted to 'PyBool'".format(
            kind.__qualname__
        )
    )


def check_threads(threads: object) -> int:
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(
            "demangle_many() argument 'threads' must be an int or None, not "
            + type(threads).__name__
        )
    if threads < 1:
        raise ValueError("demangle_many() argument 'threads' must be at least 1, not %d" % threads)
    return threads


@overload
def demangle_many(
    names: Iterable[str],
    *,
    include_hash: bool = False,
    errors: Literal["keep", "raise"] = "keep",
    threads: Optional[int] = None,
) -> list[str]: ...


@overload
def demangle_many(
    names: Iterable[str],
    *,
    include_hash: bool = False,
    errors: Literal["none"],
    threads: Optional[int] = None,
) -> list[Optional[str]]: ...


def demangle_many(
    names: Iterable[str],
    *,
    include_hash: bool = False,
    errors: Literal["keep", "none", "raise"] = "keep",
    threads: Optional[int] = None,
) -> list[str] | list[Optional[str]]:
    """Returns the demangled forms of `names`, in order, one per name.

    `names` is any iterable of `str`. Each result is what
    `tolvimer.demangle(name, include_hash=include_hash)` returns; for a name
    that is not a Rust symbol or cannot be demangled, `errors` decides:
    "keep" gives the name itself (the same object), "none" gives None, and
    "raise" raises the exception that `tolvimer.demangle` raises for the
    first such name (on Python 3.11 and later with a note giving its index).
    A str with a lone surrogate is never a Rust symbol ("raise" raises the
    UnicodeEncodeError that `tolvimer.demangle` raises for it). An item that
    is not a str raises TypeError, before any name is demangled.

    Each distinct name is demangled once, and equal results are one str
    object. The work runs without the GIL, on up to `threads` threads (the
    calling one included); None uses the available cores, up to four, for a
    long list and the calling thread alone for a short one.

    >>> demangle_many(["_ZN4core9panicking5panic17h0123456789abcdefE", "main", "_RNvC3foo3bar"])
    ['core::panicking::panic', 'main', 'foo::bar']
    """
    hashed = check_include_hash(include_hash)
    if type(errors) is not str or errors not in ERRORS:
        raise ValueError(
            'demangle_many() argument \'errors\' must be "keep", "none" or "raise", not {!r}'.format(
                errors
            )
        )
    automatic = threads is None
    count = available_cores() if threads is None else min(check_threads(threads), MOST_THREADS)
    from ._scan import demangle_many as native

    return native(names, hashed, errors, count, automatic)
