"""The reference of tolvimer_tools.demangle_many: its rules as a loop over
`tolvimer.demangle` in the calling thread. tests/tools/test_batch.py holds
the batch call and this loop to the same results."""

from __future__ import annotations

from typing import Iterable, Optional

from tolvimer import DemangleError, demangle


def demangle_many_python(
    names: Iterable[str], *, include_hash: bool, errors: str
) -> list[Optional[str]]:
    """demangle_many in Python, the reference of the tests: the same results,
    one `tolvimer.demangle` call per distinct name, in the calling thread."""
    names = list(names)
    for index, name in enumerate(names):
        if not isinstance(name, str):
            raise TypeError(
                "demangle_many: names[{}] is {}, not str".format(index, type(name).__qualname__)
            )
    keep = errors == "keep"
    done: dict[str, Optional[str]] = {}
    shared: dict[str, str] = {}
    failed: dict[str, BaseException] = {}
    out: list[Optional[str]] = []
    for index, name in enumerate(names):
        key = str.__str__(name)  # the exact str of the text: its own __hash__ never runs
        if key in done:
            result = done[key]
        else:
            try:
                text = demangle(name, include_hash=include_hash)
            except (DemangleError, UnicodeEncodeError) as error:
                failed[key] = error
                result = None
            else:
                result = shared.setdefault(text, text)
            done[key] = result
        if result is None:
            if errors == "raise":
                failure = failed[key]
                if hasattr(failure, "add_note"):
                    failure.add_note("while demangling names[{}]".format(index))
                raise failure
            out.append(name if keep else None)
        else:
            out.append(result)
    return out
