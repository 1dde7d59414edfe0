"""The work budget of the v0 rendering pass.

Back-references let a short text describe a huge name, and a name whose
parts write nothing (empty identifiers, implementation paths, errors met at
a back-reference's target) is not held back by the output limit. The
rendering pass therefore counts its work in steps: each path, type,
constant, pattern and generic-argument node, each identifier read, two
for each back-reference jump (and for each link of a chain), every 2 characters of a
number or a run of digits, each piece written (each character of a quoted
literal is one), each character of a punycode identifier decoded, each code
point its decoding shifts up to insert another and each code point written. The
steps at the targets of back-references count against the budget: a text
of n characters may take 1,000,000 + n of them; the step past that ends the
rendering as the output limit does. A text read once, without
back-references, never reaches the budget, however many steps a byte of it
costs.
"""

import pytest

from tests.core.test_v0_repeated_rendering import (
    HEAD,
    chain_after,
    fan_out,
    fan_out_mixed,
    link_chain,
    tuples,
)
from tests.support.v0_text import base62, tuple_fan_out
from tolvimer import DemangleError, demangle

BASE = 1_000_000
PER_BYTE = 1
SIZE_LIMIT = "^size limit reached while demangling: "


# Counted by hand from the list above, in the alternate form. The common
# head INvC3foo3bar takes 10: the I, N and C nodes, foo read and written,
# bar read, "::" and bar written, then "::" and "<" before the arguments.
# Only the text with a back-reference counts steps against the budget.
@pytest.mark.parametrize(
    "v0_text, expected",
    [
        # a crate root: its node, its identifier read and written
        ("C3foo", 3),
        # two path nodes, two identifiers read, "::" and both written
        ("NvC3foo3bar", 7),
        # the head, one argument, its basic type's node and name, ">"
        ("INvC3foo3barjE", 14),
        # a lifetime argument: the argument and the pieces "'" and "_"
        ("INvC3foo3barL_E", 14),
        # a constant argument: its node and the number written
        ("INvC3foo3barKj1_E", 14),
        # a back-reference type: the argument, the type node, the number `2_`
        # (two characters), the jump (two steps), and at the target (position
        # 3, the root) a type node, a path node and the identifier read and
        # written
        ("INvC3foo3barB2_E", 20),
        # a run of 16 hexadecimal digits counts eight steps more, one of 3
        # digits one
        ("INvC3foo3barKj" + "0" * 15 + "1_E", 22),
        ("INvC3foo3barKj123_E", 15),
        # a disambiguator of 4 characters (`s`, two digits, `_`) counts two,
        # one of 8 four
        ("Cs00_3foo", 5),
        ("Cs000000_3foo", 7),
        # an implementation path read without being shown (its node and
        # identifier), "<", the self type (type node, root, bar read and
        # written), ">", then baz read, "::" and baz written
        ("NvMC3fooC3bar3baz", 13),
        # a pattern type: its node, the type's node and name, " is ", the
        # pattern node and "!null"
        ("INvC3foo3barWhNE", 18),
        # a char constant: its node, the run `61`, then the quotes and the
        # character, three pieces
        ("INvC3foo3barKc61_E", 17),
        # a str constant: its node, the run of six digits (three), the three
        # characters and the quotes; with "{", "*" and "}" for the pointer
        ("INvC3foo3barKRe616263_E", 21),
        ("INvC3foo3barKe616263_E", 24),
        # an escaped character is one piece too
        ("INvC3foo3barKRe0a_E", 17),
        # a punycode identifier: after the nodes, foo and "::", its reading
        # (one step and one a character of `bcher_kva`), the code points that
        # the insertion of u-umlaut after `b` shifts (c, h, e, r) and the six
        # code points written
        ("NvC3foou9bcher_kva", 6 + 10 + 4 + 6),
        # three code points decoded from `7cabc` into the order of their
        # insertion: c-cedilla, then e-grave before it (one shift), then
        # e-acute before both (two); in the reverse order nothing is shifted
        ("NvC3foou5_7cabc", 6 + 6 + 3 + 3),
        ("NvC3foou5_7cacd", 6 + 6 + 0 + 3),
        # a punycode part that does not decode: its reading, the shifts made
        # before it failed (none) and the fallback form's pieces, which its
        # reading covers
        ("NvC3foou4ab_c", 6 + 5),
    ],
)
def test_steps_counted(steps, v0_text, expected):
    counted = steps.count(v0_text)
    assert counted.total == expected
    assert counted.budget == BASE + PER_BYTE * len(v0_text)
    assert not counted.exhausted


# What counts against the budget: the jump and what is done at its target.
@pytest.mark.parametrize(
    "v0_text, through_backrefs",
    [
        ("INvC3foo3barjE", 0),
        ("NvMC3fooC3bar3baz", 0),
        # the jump (two), and at the target the type node, the path node,
        # foo read and written; the number `2_` is read where it stands
        ("INvC3foo3barB2_E", 6),
        # u8, a tuple of a back-reference to it, and a back-reference to
        # the tuple: the jump within the tuple, read where it stands, counts
        # (two, then a type node and u8 written), and so does all of the
        # second visit: the jump (two), the type node, "(", the inner
        # jump's number (two characters, one step), the jump (two), a type
        # node and u8 written, then "," and ")"
        ("INvC3foo3barhTB" + base62(12) + "EB" + base62(13) + "E", 4 + 12),
    ],
)
def test_steps_counted_against_the_budget(steps, v0_text, through_backrefs):
    assert steps.count(v0_text).through_backrefs == through_backrefs


# The plain form writes a crate root's disambiguator as three pieces, "[",
# the digits and "]": three steps more for each crate root written, whether
# it is read or found again behind a back-reference.
@pytest.mark.parametrize(
    "v0_text, alternate, plain",
    [
        # the node, the run `s_` (two characters), the identifier read and
        # written
        ("Cs_3foo", 4, 7),
        # a run of 13 characters counts six
        ("Cs1234567890a_3foo", 9, 12),
        # the head and the jump to the root, as above, with the run counted
        # and the disambiguator written at both places
        ("INvCs_3foo3barB2_E", 22, 28),
        # the root again through a nested path: its node and bar's
        ("INvCs1234567890a_3foo3barNvB2_3bazE", 36, 42),
    ],
)
def test_steps_counted_in_both_forms(steps, v0_text, alternate, plain):
    assert steps.count(v0_text).total == alternate
    assert steps.count(v0_text, plain=True).total == plain


# A fan-out over a path that writes nothing, behind a crate name of `n`
# characters: the steps at the targets of its back-references do not depend
# on `n`, the budget grows with it.
LEAF = "Nv" * 59 + "C0" + "0" * 59
LEVELS = 12


def boundary_symbol(n):
    head = f"INvC{n}_" + "f" * n + "3bar"
    return fan_out(LEAF, LEVELS, head=head) + "E"


def boundary_output(n):
    args = [""] + [tuples("", k) for k in range(1, LEVELS + 1)]
    return "f" * n + "::bar::<" + ", ".join(args) + ">"


def test_just_within_and_just_past_the_budget(steps):
    # The n whose budget is exactly the steps of the rendering.
    n = 1
    for _ in range(10):
        _, spent, budget, _ = steps.count(boundary_symbol(n))
        if spent == budget:
            break
        n += (spent - budget) // PER_BYTE
    assert spent == budget and n > 1, "the fan-out must need more steps than the base budget"

    for n, difference in ((n, 0), (n + 1, -1), (n - 1, 1)):
        v0_text = boundary_symbol(n)
        _, spent, budget, exhausted = steps.count(v0_text)
        assert spent - budget == difference
        assert exhausted == (difference > 0)
        symbol = "_R" + v0_text
        if exhausted:
            for include_hash in (False, True):
                with pytest.raises(DemangleError, match=SIZE_LIMIT):
                    demangle(symbol, include_hash=include_hash)
        else:
            assert demangle(symbol) == boundary_output(n)
            assert demangle(symbol, include_hash=True) == boundary_output(n)


def test_the_raw_output_ends_with_the_size_limit_marker(raw, steps):
    v0_text = boundary_symbol(1)
    assert steps.count(v0_text).exhausted
    alternate, plain = raw.render("_R" + v0_text + ".cold")
    for out in (alternate, plain):
        assert out.startswith("f::bar::<, (, ), ")
        assert out.endswith("{size limit reached}.cold")


def lifetime_fan_out(width=8, levels=6, depth=470):
    """for<'a> fn(leaf, (leaf x width), ...): the leaf is a chain of nested
    components with empty names over a path that names 'a."""
    text = HEAD + "FG_"
    target = len(text)
    text += "Nv" * depth + "IC0L0_E" + "0" * depth
    return "_R" + tuple_fan_out(text, target, width, levels) + "EuE"


def impl_path_fan_out():
    """Implementation paths, read without being shown, under a fan-out."""
    leaf = "NvM" + "Nv" * 200 + "C3foo" + "0" * 200 + "l" + "3baz"
    return "_R" + fan_out(leaf, 12) + "E"


# 128 code points from U+00FF down to U+0080, encoded by the standard
# library's codec (RFC 3492): the decoder inserts each one at the start.
DESCENDING_TEXT = "".join(map(chr, range(0xFF, 0x7F, -1)))
_ENCODED = DESCENDING_TEXT.encode("punycode").decode("ascii")
DESCENDING_IDENTIFIER = f"u{len(_ENCODED)}_{_ENCODED}"

# Texts read once, without back-references, that cost more steps than the
# budget allows: (v0 text, whether in the plain form, expected output).
STRAIGHT_READINGS = [
    pytest.param(
        # the implementation path, read detached: two steps a byte (its
        # generic argument and the type node of each `p`), nothing written
        "NvMINvC3foo3bar" + "p" * 1_000_008 + "El3new",
        False,
        "<i32>::new",
        id="detached-placeholders",
    ),
    pytest.param(
        # four steps a byte for the placeholders of the self type (argument,
        # type node, "_" and ", "), which is rendered
        "NvMINvC3foo3bar" + "p" * 700_000 + "EINvC3foo3bar" + "p" * 330_000 + "E3new",
        False,
        "<foo::bar<" + ", ".join(["_"] * 330_000) + ">>::new",
        id="rendered-placeholders",
    ),
    pytest.param(
        # punycode identifiers of 128 code points in descending order: each
        # decoding shifts 127 * 128 / 2 code points, some 36 steps a byte
        "Nv" * 130 + "C3foo" + DESCENDING_IDENTIFIER * 130,
        False,
        "::".join(["foo"] + [DESCENDING_TEXT] * 130),
        id="descending-punycode",
    ),
    pytest.param(
        # crate roots with empty names, shown with their disambiguators: ten
        # steps every four bytes (argument, type node, path node, the run
        # `s_`, the name read and written, "[", "1", "]" and ", ")
        "INvC3foo3bar" + "Cs_0" * 190_000 + "E",
        True,
        "foo::bar::<" + ", ".join(["[1]"] * 190_000) + ">",
        id="disambiguated-roots",
    ),
]


@pytest.mark.parametrize("v0_text, plain, expected", STRAIGHT_READINGS)
def test_a_straight_reading_never_reaches_the_budget(steps, v0_text, plain, expected):
    counted = steps.count(v0_text, plain=plain)
    assert counted.total > counted.budget, "the shape must cost more steps than the budget"
    assert counted.through_backrefs == 0
    assert not counted.exhausted
    assert demangle("_R" + v0_text, include_hash=plain) == expected


def test_a_straight_reading_behind_one_back_reference_counts_once(steps):
    # The same detached run, read again through one back-reference: the
    # second reading counts against the budget, and a budget of one step a
    # byte lets it through.
    head = "INvC3foo3bar"
    v0_text = head + "NvMINvC3foo3bar" + "p" * 400_000 + "El3newB" + base62(len(head)) + "E"
    counted = steps.count(v0_text)
    assert 0 < counted.through_backrefs < counted.total
    assert not counted.exhausted
    assert demangle("_R" + v0_text) == "foo::bar::<<i32>::new, <i32>::new>"


def quoted_fan_out(chars=100, width=16, levels=2, top_refs=24):
    """A str constant of `chars` times "a", `levels` arrays of `width`
    back-references each to the level before, and `top_refs` references to
    the top array: some 600,000 characters of output, well within the output
    limit, for two steps each (a step for their run, one for the piece)."""
    text = HEAD + "K"
    target = len(text)
    text += "Re" + "61" * chars + "_"
    for _ in range(levels):
        text += "K"
        position = len(text)
        text += "A" + ("B" + base62(target)) * width + "E"
        target = position
    return "_R" + text + ("KB" + base62(target)) * top_refs + "E"


def chain_bottom(bottom, links):
    text, last = link_chain(links, bottom)
    return "_R" + fan_out(text, 12, target=last) + "E"


@pytest.mark.parametrize(
    "symbol, stem",
    [
        # Back-references into an implementation path and its generic
        # arguments: each level renders the next twice.
        ("_RXB_B0_IB0_E", "size limit reached"),
        (lifetime_fan_out(), "size limit reached"),
        (lifetime_fan_out(width=2, levels=18, depth=60), "size limit reached"),
        (impl_path_fan_out(), "size limit reached"),
        # chains of nested components whose bottom is malformed, or refers to
        # itself and so meets the nesting limit: the markers of those errors
        # come first in the output and decide the message
        (chain_bottom("B" + base62(4), 100), "invalid syntax"),
        (chain_bottom("NvB" + base62(len(HEAD)) + "0", 100), "recursion limit reached"),
        # a constant of many leading zeros under a fan-out
        ("_R" + fan_out("Ah" + "h" + "0" * 3000 + "1_", 12) + "E", "size limit reached"),
        # quoted characters count as the pieces they are written as
        (quoted_fan_out(), "size limit reached"),
    ],
    ids=[
        "impl-backrefs",
        "lifetime-fan-out",
        "lifetime-fan-out-narrow",
        "impl-paths",
        "malformed-bottom",
        "recursion-bottom",
        "leading-zeros",
        "quoted-fan-out",
    ],
)
def test_hostile_shapes_end_at_the_budget(raw, symbol, stem):
    for out in raw.render(symbol):
        assert out.endswith("{size limit reached}")
    for include_hash in (False, True):
        with pytest.raises(DemangleError, match=f"^{stem} while demangling: "):
            demangle(symbol, include_hash=include_hash)


def repeated_subtrees():
    """Symbols that revisit subtrees many times, some within the budget and
    some past it."""
    silent = "Nv" * 120 + "C0" + "0" * 120
    yield "_R" + fan_out(silent, 12) + "E"
    yield "_R" + fan_out("Nv" * 440 + "C0" + "0" * 440, 14) + "E"
    yield "_R" + fan_out("M" + "Nv" * 100 + "C3foo" + "0" * 100 + "l", 12) + "E"
    yield "_R" + fan_out("l", 10, head=chain_after("l", 200)) + "E"
    malformed, last = link_chain(40, "B_")
    yield "_R" + fan_out(malformed, 10, target=last) + "E"
    endless, last = link_chain(40, "NvB" + base62(len(HEAD)) + "0")
    yield "_R" + fan_out(endless, 10, target=last) + "E"
    yield "_R" + fan_out_mixed(endless, target=last, levels=9) + "E"
    yield "_R" + fan_out("FG_RL0_hEu", 11) + "E"


def test_the_budget_decides_the_outcome(raw, steps):
    symbols = list(repeated_subtrees())
    counted = steps.count_many([s[2:] for s in symbols])
    assert any(c.exhausted for c in counted)
    assert not all(c.exhausted for c in counted)
    for symbol, rendered, (_, _, _, exhausted) in zip(symbols, raw.render_many(symbols), counted):
        for out in rendered:
            # Within the budget, only the output limit can end a rendering.
            cut = out.endswith("{size limit reached}")
            assert cut if exhausted else cut == (len(out.encode()) > 999_000), symbol[:80]


def test_binders_release_their_lifetimes():
    # After a binder closes, its lifetimes are no longer bound: the next one
    # names from 'a again, and a reference to an index beyond the bound
    # lifetimes is malformed.
    symbol = "_R" + HEAD + "FG_FG_RL0_hRL1_hEuEuFG_RL0_hEuE"
    assert demangle(symbol) == (
        "foo::bar::<for<'a> fn(for<'b> fn(&'b u8, &'a u8)), for<'a> fn(&'a u8)>"
    )


def test_a_lifetime_after_its_binder_is_malformed(raw):
    symbol = "_R" + HEAD + "FG_RL0_hEuRL0_hE"
    assert raw.render(symbol)[0] == "foo::bar::<for<'a> fn(&'a u8), &'{invalid syntax} ?>"
    with pytest.raises(DemangleError, match="^invalid syntax while demangling: "):
        demangle(symbol)


def test_a_repeated_subtree_names_lifetimes_from_where_it_is_visited():
    # The reference `RL0_h` (position 15) is seen under one binder, then again
    # through a back-reference under a binder of two lifetimes, where index 1
    # names the innermost one, 'b.
    symbol = "_R" + HEAD + "FG_RL0_hEuFG0_B" + base62(15) + "EuE"
    assert demangle(symbol) == "foo::bar::<for<'a> fn(&'a u8), for<'a, 'b> fn(&'b u8)>"
