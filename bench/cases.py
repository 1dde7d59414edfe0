"""Synthetic worst cases shared by the benchmark and the output check.

Each case is a name and a symbol; `expected` tells what the call should do
("ok" or the start of the DemangleError message), so that a case that
silently stopped being a worst case is noticed.
"""

from __future__ import annotations

from typing import List, NamedTuple

_BASE62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def base62_number(value: int) -> str:
    """The v0 encoding of a number: "_" for 0, else digits of value - 1 and "_"."""
    if value == 0:
        return "_"
    value -= 1
    digits = ""
    while True:
        digits = _BASE62[value % 62] + digits
        value //= 62
        if value == 0:
            return digits + "_"


def long_legacy(elements: int = 120) -> str:
    """A legacy name of many escaped elements and a hash, about 7 KB."""
    parts = []
    for i in range(elements):
        if i % 3 == 0:
            text = "_$LT$impl$u20$core..fmt..Debug$u20$for$u20$alloc..vec..Vec$LT$T$GT$$GT$"
        elif i % 3 == 1:
            text = "some_rather_long_module_name_%d" % i
        else:
            text = "{{closure}}"
        parts.append("%d%s" % (len(text), text))
    return "_ZN" + "".join(parts) + "17h0123456789abcdefE"


def deep_generics(levels: int = 248) -> str:
    """Generic arguments nested `levels` deep; 248 is the deepest that stays
    within the nesting limit."""
    return "_RINvC1a1b" + "INtC1a1c" * levels + "u" + "E" * levels + "E"


def size_limit(doublings: int = 24) -> str:
    """Tuples of two back-references to the previous tuple: every level
    doubles the output, which ends at the size limit."""
    text = "INvC1a1b"  # v0 text after "_R"; positions count from here
    previous = len(text)
    text += "TjjjjjjjjE"
    for _ in range(doublings):
        start = len(text)
        ref = "B" + base62_number(previous)
        text += "T" + ref + ref + "E"
        previous = start
    return "_R" + text + "E"


class Case(NamedTuple):
    name: str
    symbol: str
    expected: str  # "ok", or the start of the DemangleError message


def worst_cases() -> List[Case]:
    return [
        Case("long legacy name", long_legacy(), "ok"),
        Case("deep generics (248 levels)", deep_generics(), "ok"),
        Case("output at the size limit", size_limit(), "size limit reached"),
    ]
