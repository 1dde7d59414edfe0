"""Symbols that make the renderer go over the same text many times through
back-references: chains of back-references, and subtrees that write nothing.
The renderer resolves chains without recursing per link, which must not
change a single byte of output."""

import pytest

from tests.support.v0_text import base62, behind_backref, tuple_fan_out
from tolvimer import DemangleError, demangle

HEAD = "INvC3foo3bar"


def chain_after(first, links):
    """`first` (a generic argument), then `links` arguments each referring to
    the one before it."""
    text = HEAD
    previous = len(text)
    text += first
    for _ in range(links):
        position = len(text)
        text += "B" + base62(previous)
        previous = position
    return text


def fan_out(leaf, levels, head=HEAD, target=0):
    """`leaf` as the first generic argument (or arguments: `target` is where
    in it the one to repeat starts), then tuples that refer twice to the
    argument before them: 2**levels copies of it."""
    return tuple_fan_out(head + leaf, len(head) + target, 2, levels)


def link_chain(links, bottom):
    """Generic arguments: `bottom`, then nested components with empty names
    whose parents are back-references to the argument before. Returns the
    text and where in it the last one starts."""
    text = bottom
    start = len(HEAD)
    last = 0
    for _ in range(links):
        previous, last = last, len(text)
        text += "NvB" + base62(start + previous) + "s_0"
    return text, last


def fan_out_mixed(leaf, target=0, levels=1):
    """Like fan_out, but every second reference sits inside a slice type, so
    that the same subtrees are visited at two nestings."""
    text = HEAD
    previous = len(text) + target
    text += leaf
    for _ in range(levels):
        position = len(text)
        text += "T" + "B" + base62(previous) + "SB" + base62(previous) + "E"
        previous = position
    return text


def tuples(leaf, levels):
    if levels == 0:
        return leaf
    inner = tuples(leaf, levels - 1)
    return f"({inner}, {inner})"


@pytest.mark.parametrize("links", [1, 2, 5])
def test_chain_of_type_back_references(links):
    symbol = "_R" + chain_after("l", links) + "E"
    assert demangle(symbol) == "foo::bar::<" + ", ".join(["i32"] * (links + 1)) + ">"


def test_chain_of_path_back_references():
    # The second argument is a nested path whose parent refers to a path
    # that is itself a back-reference to the crate root.
    symbol = "_RINvC3foo3barNvB2_3bazNvB" + base62(14) + "3quxE"
    assert demangle(symbol) == "foo::bar::<foo::baz, foo::qux>"


def test_chain_of_constant_back_references():
    text = HEAD + "Kh1_"
    text += "KB" + base62(13)
    text += "KB" + base62(len(HEAD) + 5)
    assert demangle("_R" + text + "E") == "foo::bar::<1, 1, 1>"


def test_chain_of_trait_back_references():
    # dyn foo<i32>, then two trait objects whose trait path refers back.
    text = HEAD + "DIC3foolEEL_" + "DB" + base62(13) + "EL_" + "DB" + base62(13) + "EL_"
    assert demangle("_R" + text + "E") == "foo::bar::<dyn foo<i32>, dyn foo<i32>, dyn foo<i32>>"


@pytest.mark.parametrize(
    "links, expected_tail",
    [
        # Each link costs two levels (the back-reference type and its jump),
        # after the instantiation's one: 249 links reach 499, 250 reach 501.
        (249, "i32>"),
        (250, "{recursion limit reached}>"),
    ],
)
def test_chain_at_the_nesting_limit(raw, links, expected_tail):
    # One argument at the end of the chain; the chain itself is rendered
    # argument by argument too, so only look at the last one.
    text = chain_after("l", links)
    out = raw.render("_R" + text + "E")
    assert out is not None
    assert out[0].endswith(", " + expected_tail)


def test_chain_with_a_malformed_link(raw):
    # The crate name holds `Bz_`, a back-reference that points forward; the
    # chain B -> Bz_ reads it only while rendering.
    symbol = behind_backref("Bz_")
    assert raw.render(symbol)[0] == "Bz_::bar::<{invalid syntax}>"


def test_fan_out_over_a_silent_path():
    # A 200-level path that writes nothing (empty names), seen 2**10 times.
    silent = "Nv" * 200 + "C0" + "0" * 200
    symbol = "_R" + fan_out(silent, 10) + "E"
    assert (
        demangle(symbol) == "foo::bar::<, " + ", ".join(tuples("", k) for k in range(1, 11)) + ">"
    )


def test_fan_out_over_a_silent_path_runs_out_of_work():
    # The same seen 2**16 times: some 26 million grammar steps for a text of
    # 2 KB, far past the work budget.
    silent = "Nv" * 200 + "C0" + "0" * 200
    symbol = "_R" + fan_out(silent, 16) + "E"
    with pytest.raises(DemangleError, match="^size limit reached while demangling: "):
        demangle(symbol)
