"""The common calls, demangle(s) and demangle(s, include_hash=<bool>), take
a short path through argument matching; every other shape of call is
matched in full. Each case here is made in shapes of both kinds, which must
give the same outcome: the same str, or the same exception."""

import pytest

from tolvimer import DemangleError, demangle


class SymbolText(str):
    pass


class KeywordText(str):
    """A keyword name equal in text to the parameter's but not the interned
    str itself, so that it is matched by its text."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def outcome(call):
    try:
        return ("result", call())
    except Exception as error:  # noqa: BLE001 - the outcome is compared whole
        return (type(error), str(error))


SHORT = {
    "positional": lambda s, h: demangle(s) if h is False else demangle(s, include_hash=h),
    "positional, subclass": lambda s, h: demangle(SymbolText(s), include_hash=h),
}
FULL = {
    "by keyword": lambda s, h: demangle(symbol=s, include_hash=h),
    "empty keyword dict": lambda s, h: (
        demangle(s, **{}) if h is False else demangle(s, **{"include_hash": h})
    ),
    "keyword matched by text": lambda s, h: demangle(s, **{KeywordText("include_hash"): h}),
}


@pytest.mark.parametrize("include_hash", [False, True])
@pytest.mark.parametrize(
    "symbol, alternate, plain",
    [
        ("_ZN3foo17h0123456789abcdefE", "foo", "foo::h0123456789abcdef"),
        ("_RNvCs9_3foo3bar", "foo::bar", "foo[b]::bar"),
        ("_ZN8$u20ac$xE", "\u20acx", "\u20acx"),
        ("main", DemangleError, DemangleError),
        ("_RNvB0_3foo", DemangleError, DemangleError),
        ("_ZN3foo\udc00E", UnicodeEncodeError, UnicodeEncodeError),
    ],
    ids=["legacy", "v0", "non-ascii output", "not a symbol", "invalid syntax", "lone surrogate"],
)
def test_every_shape_gives_the_same_outcome(symbol, alternate, plain, include_hash):
    expected = plain if include_hash else alternate
    outcomes = {
        name: outcome(lambda: call(symbol, include_hash))
        for name, call in {**SHORT, **FULL}.items()
    }
    first = outcomes["positional"]
    if isinstance(expected, str):
        assert first == ("result", expected)
    else:
        assert first[0] is expected
    assert outcomes == dict.fromkeys(outcomes, first)
