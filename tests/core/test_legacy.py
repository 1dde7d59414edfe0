"""Legacy symbols: `_ZN` length-prefixed elements, `$..$` escapes and hashes."""

import itertools

import pytest

import tolvimer
from tolvimer import DemangleError, demangle

HASH = "h0123456789abcdef"


@pytest.mark.parametrize(
    "symbol, alternate, plain",
    [
        ("_ZN3foo3barE", "foo::bar", "foo::bar"),
        (f"_ZN3foo17{HASH}E", "foo", f"foo::{HASH}"),
        # Only a last element that is all hex digits after `h` is a hash.
        ("_ZN3foo1hE", "foo", "foo::h"),
        ("_ZN3foo4hxyzE", "foo::hxyz", "foo::hxyz"),
        (f"_ZN17{HASH}3fooE", f"{HASH}::foo", f"{HASH}::foo"),
        (f"_ZN17{HASH}E", "", HASH),
        ("_ZN3foo3hABE", "foo", "foo::hAB"),
        # Zero elements, an empty element, an empty last element.
        ("_ZNE", "", ""),
        ("_ZN0E", "", ""),
        ("_ZN3foo0E", "foo::", "foo::"),
        # Leading zeros in a length; digits and `E` inside an element text.
        ("_ZN03foo4E9E9E", "foo::E9E9", "foo::E9E9"),
        # The three legacy prefixes.
        ("ZN3foo3barE", "foo::bar", "foo::bar"),
        ("__ZN3foo3barE", "foo::bar", "foo::bar"),
    ],
)
def test_elements_and_hash(symbol, alternate, plain):
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=False) == alternate
    assert demangle(symbol, include_hash=True) == plain


# A hash element is `h` and hexadecimal digits of either case. The last
# element of each name below is `h` and digits with one character put in at
# a place: a hash when that character is a digit, else an element like any
# other. Hashes are checked several digits at a time, so the lengths lie on
# either side of the sizes of such blocks; every ASCII byte is tried at
# every place.
HEX_DIGITS = "0123456789abcdefABCDEF"


@pytest.mark.parametrize("digit_count", [1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33])
def test_hash_element_with_every_byte_at_every_place(digit_count):
    digits = "".join(HEX_DIGITS[(5 * k) % len(HEX_DIGITS)] for k in range(digit_count))
    wrong = []
    for place in range(digit_count):
        for code in range(128):
            element = "h" + digits[:place] + chr(code) + digits[place + 1 :]
            symbol = f"_ZN3foo{len(element)}{element}E"
            plain = f"foo::{element}"
            alternate = "foo" if chr(code) in HEX_DIGITS else plain
            got = (demangle(symbol), demangle(symbol, include_hash=True))
            if got != (alternate, plain):
                wrong.append((symbol, got))
    assert wrong == []


@pytest.mark.parametrize(
    "symbol, alternate, plain",
    [
        ("_ZNE", "", ""),
        ("ZNE", "", ""),
        ("__ZNE", "", ""),
        ("_ZNE.cold", ".cold", ".cold"),
        ("_ZNE.llvm.1A", "", ""),
        ("_ZN3fooE", "foo", "foo"),
        # Nothing after the prefix, not even the `E`.
        ("_ZN", None, None),
        ("ZN", None, None),
        ("__ZN", None, None),
        ("_ZN.llvm.1A", None, None),
        ("_ZN.cold", None, None),
        ("_ZNx", None, None),
    ],
)
def test_empty_element_list(raw, symbol, alternate, plain):
    # Through both readings of a name: the module's, which writes as it
    # checks, and recognition followed by rendering.
    if alternate is None:
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol: "):
            demangle(symbol)
        assert raw.render(symbol) is None
        return
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=True) == plain
    assert raw.render(symbol) == (alternate, plain)


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("_ZN9$LT$T$GT$3fooE", "<T>::foo"),
        ("_ZN31$SP$$BP$$RF$$LT$$GT$$LP$$RP$$C$E", "@*&<>(),"),
        ("_ZN8foo..barE", "foo::bar"),
        ("_ZN4a...E", "a::."),
        ("_ZN2a.E", "a."),
        ("_ZN6_$LT$xE", "<x"),
        ("_ZN2_$E", "$"),
        # `_` is only dropped when `$` follows it directly.
        ("_ZN4_foo3barE", "_foo::bar"),
        ("_ZN1_E", "_"),
        # Code-point escapes: lowercase hex, any leading zeros, printable.
        ("_ZN7a$u20$bE", "a b"),
        ("_ZN5$u2a$E", "*"),
        ("_ZN13$u0000000041$E", "A"),
        ("_ZN8$u1f600$E", "\U0001f600"),
        ("_ZN9$u10ffff$E", "\U0010ffff"),
        ("_ZN5$ua0$E", "\xa0"),
        # The hex digits of a code are lower case: each bound of their
        # ranges, in codes of two digits and of three.
        ("_ZN5$u2e$E", "."),
        ("_ZN5$u2f$E", "/"),
        ("_ZN5$u3a$E", ":"),
        ("_ZN5$u30$E", "0"),
        ("_ZN5$u39$E", "9"),
        ("_ZN5$uf0$E", "\xf0"),
        ("_ZN6$u10e$E", "\u010e"),
        ("_ZN6$u10f$E", "\u010f"),
        ("_ZN6$u1a0$E", "\u01a0"),
        ("_ZN6$ufa0$E", "\u0fa0"),
        ("_ZN5$u2E$E", "$u2E$"),
        ("_ZN5$u2F$E", "$u2F$"),
        ("_ZN5$u2g$E", "$u2g$"),
        ("_ZN5$u2G$E", "$u2G$"),
        ("_ZN5$u2/$E", "$u2/$"),
        ("_ZN5$u2:$E", "$u2:$"),
        ("_ZN5$u2`$E", "$u2`$"),
        ("_ZN5$u2@$E", "$u2@$"),
        ("_ZN5$uF0$E", "$uF0$"),
        ("_ZN6$u10E$E", "$u10E$"),
        ("_ZN6$u10F$E", "$u10F$"),
        ("_ZN6$u10g$E", "$u10g$"),
        ("_ZN6$u10G$E", "$u10G$"),
        ("_ZN6$ugf0$E", "$ugf0$"),
        ("_ZN6$uFf0$E", "$uFf0$"),
        # ... and those that stay as written, with the rest of the element.
        ("_ZN5$u2A$E", "$u2A$"),
        ("_ZN5$u7f$E", "$u7f$"),
        ("_ZN5$u9f$E", "$u9f$"),
        ("_ZN5$u1f$E", "$u1f$"),
        # Surrogates are not characters: never written as UTF-8.
        ("_ZN7$ud800$E", "$ud800$"),
        ("_ZN7$udfff$E", "$udfff$"),
        ("_ZN8$u0dbff$E", "$u0dbff$"),
        ("_ZN14a$ud800$b$u20$E", "a$ud800$b$u20$"),
        ("_ZN7$ud7ff$E", "\ud7ff"),
        ("_ZN7$ue000$E", "\ue000"),
        ("_ZN9$u110000$E", "$u110000$"),
        ("_ZN3$u$E", "$u$"),
        ("_ZN6$u+41$E", "$u+41$"),
        ("_ZN24$u000000000000000000041$3fooE", "A::foo"),
        ("_ZN25$uffffffffffffffffffff41$E", "$uffffffffffffffffffff41$"),
        # An escape that is not understood ends decoding of its element.
        ("_ZN7a$XY$.bE", "a$XY$.b"),
        ("_ZN11a$lt$..$LT$E", "a$lt$..$LT$"),
        ("_ZN4a$bcE", "a$bc"),
        ("_ZN2$$E", "$$"),
        ("_ZN3$C$E", ","),
        ("_ZN3$D$E", "$D$"),
        ("_ZN5$LTX$E", "$LTX$"),
        # ... but not of the next element.
        ("_ZN4$XY$4$LT$E", "$XY$::<"),
    ],
)
def test_escapes(symbol, expected):
    assert demangle(symbol) == expected


@pytest.mark.parametrize(
    "symbol",
    [
        "_ZN3foo",  # no E after the last element
        "_ZN5fooE",  # the length runs past the end
        "_ZN3fooE3",  # trailing text without a dot
        "_ZNxE",  # no digit where a length must begin
        "_ZN",
        "_ZN3",
        "_ZN3foo3bar",
        "_ZN" + "9" * 20 + "fooE",  # overflowing length
        "_ZN18446744073709551616fooE",  # 2**64
        "_ZN3fööE",
        "_ZN3fooE.ö",  # non-ASCII even after the E
    ],
)
def test_not_legacy(raw, symbol):
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == "not a valid Rust mangled symbol: " + symbol
    # Recognition on its own, as the renderers' callers use it, agrees.
    assert raw.render(symbol) is None


def test_length_at_the_64_bit_limit_is_parsed_not_rejected_early():
    # 2**64 - 1 fits; it still runs past the end of the text.
    symbol = "_ZN18446744073709551615fooE"
    with pytest.raises(DemangleError, match="not a valid Rust mangled symbol"):
        demangle(symbol)


LIMIT = 1_000_000


def _two_elements(first: int, second: int) -> str:
    return f"_ZN{first}{'a' * first}{second}{'b' * second}E"


def test_output_of_exactly_the_size_limit_is_complete():
    # 499999 + "::" + 499999 bytes.
    out = demangle(_two_elements(499_999, 499_999))
    assert len(out) == LIMIT
    assert out == "a" * 499_999 + "::" + "b" * 499_999


def test_output_one_byte_past_the_size_limit_is_refused():
    symbol = _two_elements(500_000, 499_999)
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == "size limit reached while demangling: " + symbol


def test_single_element_at_and_past_the_limit():
    assert len(demangle(f"_ZN{LIMIT}{'x' * LIMIT}E")) == LIMIT
    with pytest.raises(DemangleError, match="^size limit reached while demangling: "):
        demangle(f"_ZN{LIMIT + 1}{'x' * (LIMIT + 1)}E")


def test_hash_left_out_does_not_count_against_the_limit():
    symbol = f"_ZN{LIMIT}{'x' * LIMIT}17{HASH}E"
    assert len(demangle(symbol)) == LIMIT
    with pytest.raises(DemangleError, match="^size limit reached"):
        demangle(symbol, include_hash=True)


def test_module_is_the_one_under_test():
    assert tolvimer.demangle is demangle


@pytest.mark.parametrize("code", ["d800", "dbff", "dc00", "dfff"])
def test_surrogate_escapes_leave_valid_utf8(raw, code):
    # The raw bytes of the core, before Python decodes them: each surrogate
    # escape stays as written, so the output is plain ASCII.
    element = f"a$u{code}$b"
    out = raw.render(f"_ZN{len(element)}{element}E")
    assert out == (element, element)


# Element texts whose decoding depends on what surrounds a '$' or a '.'; the
# core reads elements several bytes at a time, so each is also tried shifted
# by every offset within such a read, and both far from the end of the symbol
# and at its very end.
TRICKY_ELEMENTS = [
    ("a..b", "a::b"),
    ("a...b", "a::.b"),
    ("a....b", "a::::b"),
    ("a.", "a."),
    ("a..", "a::"),
    ("..", "::"),
    (".", "."),
    ("$LT$..$GT$", "<::>"),
    ("$C$", ","),
    ("a$C$", "a,"),
    ("$u20$", " "),
    ("a$u20$", "a "),
    ("$u20$$u7b$$u7d$", " {}"),
    ("$u1f600$.", "\U0001f600."),
    ("$u4e2d$", "\u4e2d"),
    ("$u7f$..", "$u7f$.."),
    ("a$LT", "a$LT"),
    ("a$", "a$"),
    ("a$$", "a$$"),
    ("a$C", "a$C"),
    ("a$u2", "a$u2"),
    ("a$u20", "a$u20"),
    ("$XY$$LT$", "$XY$$LT$"),
    # '&' and ',' are plain text, as they stand, wherever they are; an
    # escape after one is still decoded, and what follows one is no escape.
    ("a&b,c", "a&b,c"),
    (",&,&", ",&,&"),
    ("a&", "a&"),
    ("&LT$", "&LT$"),
    (",u20$", ",u20$"),
    ("&C$LT$", "&C<"),
    ("a,$C$,", "a,,,"),
    ("&$u20$..,", "& ::,"),
    ("abcdefghijklmnop", "abcdefghijklmnop"),
    ("abcdefghijklmno..p", "abcdefghijklmno::p"),
    ("abcdefghijklmnop..", "abcdefghijklmnop::"),
]
PADDING = "p" * 40


@pytest.mark.parametrize("text, expected", TRICKY_ELEMENTS)
@pytest.mark.parametrize("shift", range(17))
def test_escapes_and_dots_at_every_offset(text, expected, shift):
    element = "x" * shift + text
    expected = "x" * shift + expected
    far = f"_ZN{len(element)}{element}{len(PADDING)}{PADDING}E"
    assert demangle(far) == f"{expected}::{PADDING}"
    at_end = f"_ZN3foo{len(element)}{element}E"
    assert demangle(at_end) == f"foo::{expected}"


@pytest.mark.parametrize("where", [0, 7, 15, 16, 17, 31, 39])
@pytest.mark.parametrize("follow", ["40" + PADDING + "E", "E", "E.suffix"])
def test_a_non_ascii_byte_anywhere_in_an_element(where, follow):
    element = "x" * where + "é" + "x" * (39 - where)
    symbol = f"_ZN3foo{len(element.encode())}{element}{follow}"
    with pytest.raises(DemangleError):
        demangle(symbol)


@pytest.mark.parametrize("byte", [0x80, 0xC3, 0xE9, 0xFF])
@pytest.mark.parametrize("follow", [b"40" + PADDING.encode() + b"E", b"E", b"E.suffix"])
def test_a_lone_non_ascii_byte_anywhere_in_an_element(fenced, byte, follow):
    # The core takes bytes, which need not be UTF-8: a single byte from 0x80
    # up at any place of an element (the first and the last of each block
    # that the element is read in included) makes the text no symbol, in
    # both readings.
    symbols = []
    for where in range(40):
        element = b"x" * where + bytes([byte]) + b"x" * (39 - where)
        symbols.append(b"_ZN3foo40" + element + follow)
    assert fenced.render_many(symbols) == [(None, None, None, None)] * len(symbols)


def test_every_code_of_two_characters():
    # `$u` and two characters: a character when both are lowercase hex
    # digits and the code is printable (not below 0x20, nor 0x7F to 0x9F),
    # else the rest of the element as it stands. Every pair of ASCII
    # characters but '$' (which would close the escape early), far from the
    # end of the symbol and at its very end.
    hex_digits = "0123456789abcdef"
    wrong = []
    for high, low in itertools.product(range(128), repeat=2):
        code = chr(high) + chr(low)
        if "$" in code:
            continue
        element = f"a$u{code}$b"
        if set(code) <= set(hex_digits) and not (
            int(code, 16) < 0x20 or 0x7F <= int(code, 16) <= 0x9F
        ):
            expected = "a" + chr(int(code, 16)) + "b"
        else:
            expected = element
        for follow, tail in ((f"{len(PADDING)}{PADDING}E", f"::{PADDING}"), ("E", "")):
            symbol = f"_ZN{len(element)}{element}{follow}"
            got = demangle(symbol)
            if got != expected + tail:
                wrong.append((symbol, got))
    assert wrong == []
