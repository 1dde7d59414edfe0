"""Which texts are Rust symbols: prefixes, `.llvm.` suffixes, trailing text,
and how markers in the output become DemangleError messages."""

import pytest

from tolvimer import DemangleError, demangle


def not_a_symbol(symbol):
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == "not a valid Rust mangled symbol: " + symbol


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("_ZN3fooE", "foo"),
        ("ZN3fooE", "foo"),
        ("__ZN3fooE", "foo"),
        ("_RNvC3foo3bar", "foo::bar"),
        ("RNvC3foo3bar", "foo::bar"),
        ("__RNvC3foo3bar", "foo::bar"),
        # `.llvm.` followed by upper-case hex and `@` (or nothing) is removed.
        ("_ZN3fooE.llvm.0A1B2C3D", "foo"),
        ("_ZN3fooE.llvm.12@34", "foo"),
        ("_ZN3fooE.llvm.", "foo"),
        ("_RNvC3foo3bar.llvm.9F", "foo::bar"),
        # Otherwise it stays, as trailing text.
        ("_ZN3fooE.llvm.abcd", "foo.llvm.abcd"),
        ("_ZN3fooE.llvm.x.llvm.1", "foo.llvm.x.llvm.1"),
        # Trailing text: a dot, then visible ASCII.
        ("_ZN3fooE.cold", "foo.cold"),
        ("_ZN3fooE.a~b", "foo.a~b"),
        ("_ZN3fooE.0", "foo.0"),
        ("_ZN3fooE.", "foo."),
        ("_ZN3fooE.cold.llvm.12", "foo.cold"),
        ("_RNvC3foo3bar.cold.1", "foo::bar.cold.1"),
        # A second v0 path is checked, not rendered.
        ("_RNvC3foo3barC3baz", "foo::bar"),
        ("_RNvC3foo3barC3baz.cold", "foo::bar.cold"),
    ],
)
def test_recognised(symbol, expected):
    assert demangle(symbol) == expected


def test_trailing_text_follows_hash_handling():
    symbol = "_ZN3foo17h0123456789abcdefE.cold"
    assert demangle(symbol) == "foo.cold"
    assert demangle(symbol, include_hash=True) == "foo::h0123456789abcdef.cold"


@pytest.mark.parametrize(
    "symbol",
    [
        "",
        "foo",
        "_",
        "Z",
        ".llvm.",
        ".llvm.1234",
        "_ZN3fooEx",  # trailing text must begin with a dot
        "_ZN3fooE.a b",
        "_ZN3fooE.a\tb",
        "_ZN3fooE.a\x7fb",
        "_ZN3fooE.\xe9",
        "_ZN3fooE.llvm.12 ",
        # The removal happens first and may cut into the name.
        "_ZN10a.llvm.123E",
        # A legacy prefix that does not parse is not tried as v0.
        "_ZN3fo",
        # v0: a prefix with nothing after it, no upper-case letter, non-ASCII.
        "_R",
        "R",
        "__R",
        "Ra",
        "_R3foo",
        "_RNvC3foo3barx",
        "_RNvC3foo3bar ",
        "_RNvC3foo3b\xe4r",
        "_RNvC3foo3bar.\xe9",
        "_RNvC3foo3barC",  # malformed second path
        "_RNvC3foo3barC3bazC3qux",  # only one further path is allowed
        "_RC3fo",
        "_RX",
        "_RNvC3foo3bar\x00",
    ],
)
def test_not_recognised(symbol):
    not_a_symbol(symbol)


def test_message_quotes_the_symbol_as_passed():
    symbol = "_ZN3foo.llvm.ABC"
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == "not a valid Rust mangled symbol: " + symbol


def test_marker_in_a_legacy_element_is_an_error():
    symbol = "_ZN16{invalid syntax}E"
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == "invalid syntax while demangling: " + symbol


LIMIT = 1_000_000


@pytest.mark.parametrize(
    "symbol, stem",
    [
        # Table order decides, not the order in the output.
        (f"_ZN16{{invalid syntax}}{LIMIT}{'x' * LIMIT}E", "invalid syntax"),
        ("_ZN25{recursion limit reached}16{invalid syntax}E", "invalid syntax"),
        (f"_ZN25{{recursion limit reached}}{LIMIT}{'x' * LIMIT}E", "recursion limit reached"),
        ("_ZN20{size limit reached}E", "size limit reached"),
    ],
)
def test_marker_precedence(symbol, stem):
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == f"{stem} while demangling: {symbol}"


def test_output_with_nul_is_returned_whole():
    assert demangle("_ZN3a\x00b3fooE") == "a\x00b::foo"


def _texts_ending_everywhere():
    """Texts that end where a reader might look one byte, or a block, further:
    inside and right after a prefix, a length, an element, an escape, a hash,
    a number, an identifier, a path and a trailing text."""
    texts = ["_ZN", "ZN", "__ZN", "_ZNE", "_ZN.llvm.1", "_R", "R", "__R", "_RC", "_RNv"]
    for n in range(40):
        element = "x" * n
        texts += [f"_ZN{n}{element}E", f"_ZN{n}{element}", f"_ZN3foo{n}{element}E.a"]
    for n in range(20):
        # Elements followed by 0 to 11 bytes of the text (empty elements,
        # the `E`), in a short name and in one long enough to be written an
        # element at a time.
        for m in range(11):
            texts += [f"_ZN{n}{'x' * n}{'0' * m}E", f"_ZN150{'y' * 150}{n}{'x' * n}{'0' * m}E"]
    for element in ["a$", "a$u2", "a$u20", "a$u20$", "a$LT$", "a$C", "a.", "a..", "_$", "_$LT$"]:
        texts += [f"_ZN{len(element)}{element}E", f"_ZN{len(element)}{element}"]
    for digits in range(1, 34):
        element = "h" + "a" * digits
        texts += [f"_ZN{len(element)}{element}E", f"_ZN3foo{len(element)}{element}E"]
    for count in range(1, 19):
        digits = "1" * count
        texts += [f"_RCs{digits}", f"_RCs{digits}_", f"_RCs{digits}_1a", f"_RNvCs{digits}_1a1b"]
        texts += [
            f"_RCs0{digits}_1a",
            f"_RNvCs_1a{count}{'b' * count}",
            f"_RNvCs_1a{count}{'b' * (count - 1)}",
        ]
    texts += [
        "_RNvC3foo3bar",
        "_RNvC3foo3bar.cold",
        "_RNvCu4ib9b3foo",
        "_RNvC3foou6a_pc4g",
        "_RINvC3foo3barKa7f_E",
        "_RINvC3foo3barKa7f",
        "_RINvC3foo3barKj7f",
        "_RINvC3foo3barNvB2_3bazE",
        "_RINvC3foo3barB",
        "_RNCNvC3foo4mains0_",
    ]
    return texts


def test_nothing_after_the_end_of_the_text_is_read(raw, fenced):
    # The page after each text cannot be read: a read past the end stops the
    # helper, and the outputs are those of the text in ordinary memory. The
    # one-pass writer agrees with recognition and rendering.
    texts = _texts_ending_everywhere()
    wrong = []
    for text, expected, got in zip(texts, raw.render_many(texts), fenced.render_many(texts)):
        expected = (None, None) if expected is None else expected
        if got[:2] != expected or got[2:] not in (expected, ("?", "?")):
            wrong.append((text, expected, got))
    assert wrong == []
