"""demangle_many: the names of a whole symbol table demangled in one call.

The work is done by the extension module tolvimer_tools._scan (see
src/_scan/batch.cpp), which is built and installed with the package; this
module checks the options and chooses the number of threads.
"""

from __future__ import annotations

from operator import index as as_index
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


def check_threads(threads: object) -> int:
    """`threads` as an int: an int, or any object with __index__ (a NumPy
    integer), but not a bool (nor a NumPy boolean)."""
    kind = type(threads)
    converted = None
    numpy_bool = getattr(kind, "__module__", None) == "numpy" and kind.__name__ in ("bool_", "bool")
    if not isinstance(threads, bool) and not numpy_bool and hasattr(kind, "__index__"):
        try:
            converted = as_index(threads)  # type: ignore[arg-type]
        except TypeError:
            pass
    if converted is None:
        raise TypeError(
            "demangle_many() argument 'threads' must be an int or None, not " + kind.__name__
        )
    if converted < 1:
        raise ValueError(
            "demangle_many() argument 'threads' must be at least 1, not %d" % converted
        )
    return converted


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
    object. Only reading the names and making the result strs need the
    interpreter, and they hold the GIL a few milliseconds at a time; the
    rest runs without it, on up to `threads` threads (the calling one
    included; an int or any integer with __index__); None uses the
    available cores, up to four, for a long list and the calling thread
    alone for a short one.

    >>> demangle_many(["_ZN4core9panicking5panic17h0123456789abcdefE", "main", "_RNvC3foo3bar"])
    ['core::panicking::panic', 'main', 'foo::bar']
    """
    if type(errors) is not str or errors not in ERRORS:
        raise ValueError(
            'demangle_many() argument \'errors\' must be "keep", "none" or "raise", not {!r}'.format(
                errors
            )
        )
    automatic = threads is None
    count = available_cores() if threads is None else min(check_threads(threads), MOST_THREADS)
    from ._scan import demangle_many as native

    # include_hash is converted by the native call, as tolvimer.demangle
    # converts it.
    return native(names, include_hash, errors, count, automatic)
