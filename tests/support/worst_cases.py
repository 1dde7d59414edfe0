"""Synthetic worst cases of the benchmarks.

Each case is a name and a symbol; `expected` tells what the call should do
("ok" or the start of the DemangleError message), so that a case that
silently stopped being a worst case is noticed.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional

from .v0_text import base62, tuple_fan_out

# Hard shapes of v0 symbols, timed by bench/worst_case.py.


def fanout(
    leaf: str,
    width: int,
    levels: int,
    head: str = "INvC3foo3bar",
    opening: str = "",
    closing: str = "",
) -> str:
    """head, opening, the leaf, then `levels` tuples of `width`
    back-references each to the one before (the first to the leaf), closing
    and "E": with the default head foo::bar::<leaf, T1, ..., Tn>."""
    text = head + opening
    return "_R" + tuple_fan_out(text + leaf, len(text), width, levels) + closing + "E"


def const_array_levels(text: str, target: int, width: int, levels: int) -> str:
    """`text`, then `levels` constant generic arguments, each an array of
    `width` back-references: the first to the constant at position
    `target`, every other to the array before it."""
    for _ in range(levels):
        position = len(text) + 1  # after the `K`
        text += "KA" + ("B" + base62(target)) * width + "E"
        target = position
    return text


# The UTF-8 bytes, in hexadecimal, of characters that quote differently: as
# they are (ASCII; U+06F0, a printable character of two bytes; U+1F600, one
# of four), and escaped (a control character, and U+E0001, a tag of four
# bytes).
QUOTED_CHARACTERS = {
    "ascii": "61",
    "printable": "dbb0",
    "printable_astral": "f09f9880",
    "escaped": "01",
    "escaped_tag": "f3a08081",
}


def quoted_fanout(
    chars: int, utf8_hex: str, width: int = 16, levels: int = 3, max_bytes: int = 4096
) -> str:
    """foo::bar::<"...", [...], ..., top, top, ...>: a str constant of `chars`
    copies of one character (its UTF-8 bytes in hexadecimal), `levels`
    arrays of `width` back-references each to the level before, then as
    many back-references to the top array as fit within `max_bytes`. Every
    one quotes the string width ** levels times."""
    head = "INvC3foo3bar"
    text = const_array_levels(head + "KRe" + utf8_hex * chars + "_", len(head) + 1, width, levels)
    top = "KB" + base62(text.rfind("KA") + 1)
    count = max(0, (max_bytes - len("_R") - len(text) - len("E")) // len(top))
    return "_R" + text + top * count + "E"


def silent_chain(depth: int, digits: int = 0, bottom: str = "C0") -> str:
    """A path of `depth` nested components over `bottom` (a root), all with
    empty names: with the default bottom it renders as nothing. With digits,
    every component carries a disambiguator, which a plain namespace reads
    but never shows."""
    disambiguator = "s" + "z" * digits + "_" if digits else ""
    return "Nv" * depth + bottom + (disambiguator + "0") * depth


def hop_chain_fanout(
    hops: int = 200, digits: int = 8, width: int = 40, levels: int = 3, bottom: Optional[int] = None
) -> str:
    """A fan-out whose leaves are chains of back-references that fail: each
    link is a nested component (plain namespace, empty name, a disambiguator
    that is read but not shown) whose parent is a back-reference to the
    previous link. With `bottom` None the chain starts at a silent root and
    is too deep from where the fan-out reaches it, so every visit walks the
    whole chain and ends in "{recursion limit reached}"; with `bottom` a
    position that holds no path, every visit ends in "{invalid syntax}".
    Either error is forgotten when its back-reference returns, and a visit
    writes only the marker and "::?", some thirty bytes for hundreds of
    steps."""
    text = "INvC3foo3bar"
    if bottom is None:
        previous = len(text)
        text += "C0"
    else:
        previous = bottom
    disambiguator = "s" + "z" * digits + "_" if digits else ""
    for _ in range(hops):
        position = len(text)
        text += "NvB" + base62(previous) + disambiguator + "0"
        previous = position
    return "_R" + tuple_fan_out(text, previous, width, levels) + "E"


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
    head = "INvC1a1b"  # v0 text after "_R"; positions count from here
    return "_R" + tuple_fan_out(head + "TjjjjjjjjE", len(head), 2, doublings) + "E"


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
