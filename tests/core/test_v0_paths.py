"""v0 paths: crate roots, nested components, implementations, instantiations,
back-references, lifetimes, punycode identifiers and the nesting limit."""

import pytest

from tests.support.v0_text import BASE62, base62, behind_backref
from tolvimer import DemangleError, demangle


def expect_error(symbol, stem):
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == f"{stem} while demangling: {symbol}"


@pytest.mark.parametrize(
    "text, alternate, plain",
    [
        ("NvC3foo3bar", "foo::bar", None),
        # Root disambiguators: hexadecimal, plain form only.
        ("NvCs1234_5mycrt4main", "mycrt::main", "mycrt[3c1c0]::main"),
        ("Cs_3foo", "foo", "foo[1]"),
        ("Cs0_3foo", "foo", "foo[2]"),
        # Every hex digit, in both halves of the 64-bit value; no leading
        # zeros, in either half; the largest value a disambiguator can take.
        ("Cse_3foo", "foo", "foo[10]"),
        ("Cs4GFfc1_3foo", "foo", "foo[ffffffff]"),
        ("Cs4GFfc2_3foo", "foo", "foo[100000000]"),
        ("Cs63uFdvrkbX_3foo", "foo", "foo[123456789abcdef]"),
        ("CslSCMUNAIXme_3foo", "foo", "foo[fedcba9876543210]"),
        ("CslYGhA16ahyd_3foo", "foo", "foo[ffffffffffffffff]"),
        # Ten digits, and eleven below `lY`, cannot overflow; leading zeros
        # add nothing.
        ("CsZZZZZZZZZZ_3foo", "foo", "foo[ba5ca5392cb0401]"),
        ("CskZZZZZZZZZZ_3foo", "foo", "foo[f49998db0aa75401]"),
        ("CslXZZZZZZZZZ_3foo", "foo", "foo[ffdf335d77addc01]"),
        ("Cs0kZZZZZZZZZZ_3foo", "foo", "foo[f49998db0aa75401]"),
        # The number ends at its first `_`, also where a `0` and another `_`
        # follow (an empty identifier), after an odd or even count of digits.
        ("NvCs1_0_3foo", "::foo", "[3]::foo"),
        ("NvCs123_0_3foo", "::foo", "[f85]::foo"),
        ("NvCs12_0_3foo", "::foo", "[42]::foo"),
        ("NvCs1_2_bc3foo", "bc::foo", "bc[3]::foo"),
        ("C3foo", "foo", None),
        # Identifiers: the `_` separator, an identifier made of digits.
        ("C3_foo", "foo", None),
        ("NvC3foo3_123", "foo::123", None),
        ("NvC3foo0", "foo", None),
        ("NvC3foos_3bar", "foo::bar", None),
        # Special namespaces: decimal disambiguator in both forms.
        ("NCNvC3foo4main0", "foo::main::{closure#0}", None),
        ("NCNvC3foo4mains_0", "foo::main::{closure#1}", None),
        ("NCNvC3foo4mains0_0", "foo::main::{closure#2}", None),
        ("NCNvC3foo4mainsa_4name", "foo::main::{closure:name#12}", None),
        ("NSNvC3foo4main5clone", "foo::main::{shim:clone#0}", None),
        ("NXNvC3foo4main0", "foo::main::{X#0}", None),
        ("NANvCs_3foo4main0", "foo::main::{A#0}", "foo[1]::main::{A#0}"),
        # Implementations: the impl path is checked but never shown.
        ("NvMNvC3foo3barl3new", "<i32>::new", None),
        ("NvMs_NvCs_3foo3barNtCs_3foo3Baz3new", "<foo::Baz>::new", "<foo[1]::Baz>::new"),
        ("NvXs_NvC3foo3barlNtC3foo4Show3fmt", "<i32 as foo::Show>::fmt", None),
        ("YlNtC3foo4Show", "<i32 as foo::Show>", None),
        ("NvYlNtC3foo4Show3fmt", "<i32 as foo::Show>::fmt", None),
        # Instantiations: "::<" in value position, "<" in type position.
        ("INvC3foo3barlhE", "foo::bar::<i32, u8>", None),
        ("INvC3foo3barE", "foo::bar::<>", None),
        ("INvC3foo3barINtC3foo3BazlEE", "foo::bar::<foo::Baz<i32>>", None),
        ("NvINtC3foo3BazlE3new", "foo::Baz::<i32>::new", None),
        ("NvMINtC3foo3BazlEINtC3foo3BazlE3new", "<foo::Baz<i32>>::new", None),
        # Lifetimes: erased, as generic arguments.
        ("INvC3foo3barL_E", "foo::bar::<'_>", None),
        ("INvC3foo3barL_L_lE", "foo::bar::<'_, '_, i32>", None),
        # Back-references to paths; a second path after the first is ignored.
        ("INvC3foo3barNvB2_3bazE", "foo::bar::<foo::baz>", None),
        ("INvCs_3foo3barNvB2_3bazE", "foo::bar::<foo::baz>", "foo[1]::bar::<foo[1]::baz>"),
        ("NvC3foo3barC3baz", "foo::bar", None),
    ],
)
def test_paths(text, alternate, plain):
    symbol = "_R" + text
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=True) == (plain or alternate)


@pytest.mark.parametrize(
    "text",
    [
        "NvC3foo",  # no identifier after the parent
        "N0C3foo3bar",  # namespace must be a letter
        "N",
        "Z",
        "C3fo",
        "Cs3foo",  # disambiguator without `_`
        "CslYGhA16ahye_3foo",  # one past the largest disambiguator
        "Cs100000000000_3foo",  # twelve digits
        "CskZZZZZZZZZZ",  # eleven digits and the end
        "Cu2a_",  # punycode part empty
        "Cu0",
        "C99foo",
        "INvC3foo3barlh",  # no terminating E
        "INvC3foo3barNvBd_3bazE",  # back-reference to itself
        "B_",  # back-reference at position 0
        "INvC3foo3barL",
        "INvC3foo3barLz",
        "MNvC3foo3ba",
        "NvC3foo3bar" + "C3baz" * 2,
    ],
)
def test_invalid_paths_are_not_recognised(text):
    with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol: "):
        demangle("_R" + text)


# A crate root's disambiguator, read where the text ends soon after it and
# where a long text follows: the digits are read differently in the two.
@pytest.mark.parametrize(
    "digits, hex_value",
    [
        ("_", "1"),
        ("0_", "2"),
        ("e_", "10"),
        ("4GFfc1_", "ffffffff"),
        ("ZZZZZZZZZZ_", "ba5ca5392cb0401"),
        ("kZZZZZZZZZZ_", "f49998db0aa75401"),
        ("lXZZZZZZZZZ_", "ffdf335d77addc01"),
        ("lYGhA16ahyd_", "ffffffffffffffff"),
        ("0kZZZZZZZZZZ_", "f49998db0aa75401"),
        ("00000000000000000001_", "3"),
        ("lYGhA16ahye_", None),  # one past the largest
        ("lZ000000000_", None),
        ("100000000000_", None),  # twelve digits
        ("kZZZZZZZZZZ", None),  # no `_`
        # Each character just outside a range of digits.
        *((f"kZZ{c}ZZZZZZZ_", None) for c in "/:@[`{\x7f"),
    ],
)
@pytest.mark.parametrize("far_from_the_end", [False, True])
def test_disambiguator_digits(digits, hex_value, far_from_the_end):
    tail = "x" * 16
    if far_from_the_end:
        symbol = f"_RNvCs{digits}1f16{tail}"
        alternate, plain = f"f::{tail}", f"f[{hex_value}]::{tail}"
    else:
        symbol = f"_RCs{digits}1f"
        alternate, plain = "f", f"f[{hex_value}]"
    if hex_value is None:
        with pytest.raises(DemangleError):
            demangle(symbol)
        return
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=True) == plain


def base62_value(digits):
    value = 0
    for c in digits:
        value = value * 62 + BASE62.index(c)
    return value


# Where the text holds sixteen characters after the `s` of a crate root's
# disambiguator, its digits are measured in one block of sixteen; where it
# holds fewer, one at a time. Each number below (every count of digits that
# fits, then some that do not, and leading zeros that run past the block) is
# read at the end of texts of every length around that bound: the `.` text
# after the crate root moves the end of the text across the block.
@pytest.mark.parametrize(
    "digits, hex_value",
    [
        ("1", "3"),
        ("Z", "3f"),
        ("10", "40"),
        ("zZ", "8b9"),
        ("a0b", "9635"),
        ("1234", "3c1c0"),
        ("Zz9a0", "36396d4a"),
        ("y0Yz1a", "74174e3b6"),
        ("7abcXYZ", "5ebed5c983"),
        ("ZZZZZZZZ", "c694446f0101"),
        ("1a2b3c4d5", "e6b878e7222d"),
        ("Za0zY9bA1c", "b7d76115f354754"),
        ("kZZZZZZZZZZ", "f49998db0aa75401"),
        ("lXZZZZZZZZZ", "ffdf335d77addc01"),
        ("lYGhA16ahyd", "ffffffffffffffff"),
        ("0000lYGhA16ahyd", "ffffffffffffffff"),
        ("00000lYGhA16ahyd", "ffffffffffffffff"),
        ("000000lYGhA16ahyd", "ffffffffffffffff"),
        ("0000000000000000Z", "3f"),
        ("lYGhA16ahye", None),
        ("lZ000000000", None),
        ("m0000000000", None),
        ("100000000000", None),
        ("1" * 15, None),
        ("1" * 16, None),
        ("1" * 17, None),
    ],
)
@pytest.mark.parametrize("after", ["", *(("." + "x" * n) for n in range(18))])
def test_disambiguator_at_every_end_of_text(digits, hex_value, after):
    symbol = f"_RCs{digits}_1a{after}"
    if hex_value is None:
        with pytest.raises(DemangleError) as info:
            demangle(symbol)
        assert str(info.value) == "not a valid Rust mangled symbol: " + symbol
        return
    assert demangle(symbol) == "a" + after
    assert demangle(symbol, include_hash=True) == f"a[{hex_value}]{after}"


# Every ASCII byte after one to eleven digits, where a `_` must come: only a
# base-62 digit continues the number (a twelfth digit is too many); anything
# else ends the symbol.
@pytest.mark.parametrize("count", range(1, 12))
@pytest.mark.parametrize("after", ["", ".xxxxxxxxxxxxxxxx"])
def test_disambiguator_followed_by_every_byte(count, after):
    wrong = []
    for code in range(128):
        digits = "1" * count + chr(code)
        symbol = f"_RCs{digits}_1a{after}"
        try:
            out = demangle(symbol, include_hash=True)
        except DemangleError:
            out = None
        if chr(code) in BASE62 and count < 11:
            expected = f"a[{base62_value(digits) + 2:x}]{after}"
        else:
            expected = None
        if out != expected:
            wrong.append((symbol, out, expected))
    assert wrong == []


# Back-references whose numbers have one, two or three digits (two reach
# the targets from the 63rd character on), with a leading zero or a byte that
# is not a digit, each with the `E` and trailing text after it or cut short
# after its `_`. The crate name of 70 `a`s puts `C3foo` at position 80, and
# `a` read as a type is i8.
TWO_DIGIT_HEAD = "INvC70" + "a" * 70 + "3barC3foo"


@pytest.mark.parametrize(
    "number, argument",
    [
        (base62(80), "foo"),
        ("0" + base62(80), "foo"),
        (base62(63), "i8"),
        ("00" + base62(63), "i8"),
        (base62(3), "a" * 70),
        ("0" + base62(3), "a" * 70),
        (base62(85), None),  # the back-reference itself
        (base62(81), None),  # the length of `3foo`: not a type
        ("1!_", None),
        ("!1_", None),
        ("1h", None),
    ],
)
@pytest.mark.parametrize("end", ["E", "E.x", ""])
def test_back_reference_numbers_of_two_digits(number, argument, end):
    symbol = f"_R{TWO_DIGIT_HEAD}B{number}{end}"
    if argument is None or end == "":
        with pytest.raises(DemangleError):
            demangle(symbol)
        return
    suffix = end[1:]
    expected = "a" * 70 + f"::bar::<foo, {argument}>" + suffix
    assert demangle(symbol) == expected
    assert demangle(symbol, include_hash=True) == expected


def test_back_reference_to_a_malformed_path(raw):
    # Position 13 is the lower-case v: the target is not a path. The error is
    # forgotten once the back-reference returns.
    symbol = "_RINvC3foo3barNvBc_3bazE"
    assert raw.render(symbol) == ("foo::bar::<{invalid syntax}::baz>",) * 2
    expect_error(symbol, "invalid syntax")


def test_lifetime_index_without_binder(raw):
    symbol = "_RINvC3foo3barL0_E"
    assert raw.render(symbol) == ("foo::bar::<'{invalid syntax}>",) * 2
    expect_error(symbol, "invalid syntax")


def test_failed_implementation_path_shows_no_marker():
    # The impl path is cut short inside the back-reference target.
    assert demangle(behind_backref("MNvC3fooX")) == "MNvC3fooX::bar::<<?>>"


def test_failed_parent_shows_placeholder(raw):
    symbol = behind_backref("NvNvZ")
    assert raw.render(symbol)[0] == "NvNvZ::bar::<{invalid syntax}::?::?>"


def test_path_back_reference_into_itself(raw):
    symbol = "_RINvC3foo3barNvB_3bazE"
    expected = "foo::bar::<" + "foo::bar<" * 99 + "{recursion limit reached}" + "::baz>" * 100
    assert raw.render(symbol) == (expected, expected)
    expect_error(symbol, "recursion limit reached")


NEST = 499


@pytest.mark.parametrize("depth, ok", [(NEST, True), (NEST + 1, False)])
def test_nesting_limit_of_paths(depth, ok):
    # The crate root is one level more: depth + 1 levels in all.
    symbol = "_R" + "Nv" * depth + "C3foo" + "3bar" * depth
    if ok:
        assert demangle(symbol) == "foo" + "::bar" * depth
    else:
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
            demangle(symbol)


def test_nesting_past_the_limit_through_back_references(raw):
    # The path is 499 levels deep inside the instantiation: valid. Rendered
    # again as a type behind a back-reference, it sits under four levels
    # (instantiation, back-reference type, jump, the type it is read as),
    # which only the rendering pass sees: its 497th component fails, and the
    # 496 around it show "::?" for their missing parent.
    depth = 498
    path = "Nv" * depth + "C3foo" + "3bar" * depth
    symbol = f"_RI{path}B{base62(1)}E"
    expected = "foo" + "::bar" * depth + "::<{recursion limit reached}" + "::?" * 496 + ">"
    assert raw.render(symbol) == (expected, expected)
    expect_error(symbol, "recursion limit reached")


@pytest.mark.parametrize(
    "identifier, expected",
    [
        ("u9bcher_kva", "bücher"),
        ("u10mnchen_3ya", "münchen"),
        ("u3kva", "\u0369"),
        ("u3_kva", "\u0369"),  # a `_` right after the length is a separator
        ("u4ab_c", "punycode{ab-c}"),  # input ends inside a delta
        ("u9bcher_KVA", "punycode{bcher-KVA}"),  # upper case is not a digit
        # Surrogates (U+D800 to U+DFFF) are no characters: the fallback form,
        # at both ends of the range, alone and after an ASCII part; their
        # neighbours decode. (`u4_0y0c`: a length followed by a digit needs
        # the `_` separator.)
        ("u4hb9b", "\ud7ff"),
        ("u4ib9b", "punycode{ib9b}"),
        ("u4zy0c", "punycode{zy0c}"),
        ("u4_0y0c", "\ue000"),
        ("u6a_pc4g", "a\ud7ff"),
        ("u6a_rc4g", "punycode{a-rc4g}"),
        ("u6a_qo7g", "punycode{a-qo7g}"),
        ("u6a_so7g", "a\ue000"),
        # The last code point, and the first past it.
        ("u5dn32g", "\U0010ffff"),
        ("u5en32g", "punycode{en32g}"),
        (f"u30_{'9' * 30}", f"punycode{{{'9' * 30}}}"),  # overflow
        ("u5un32g", "punycode{un32g}"),  # decodes past U+10FFFF
        ("u5a_b-c", "punycode{a-b-c}"),  # `-` is not a digit
    ],
)
def test_punycode_identifiers(identifier, expected):
    assert demangle(f"_RNvC{identifier}3foo") == f"{expected}::foo"


def test_punycode_in_closure_name():
    assert demangle("_RNCNvC3foo4mainu4ab_c") == "foo::main::{closure:punycode{ab-c}#0}"


def test_punycode_capacity():
    # "kva" inserts one code point (U+0085 here) at index 105.
    ascii_part = "a" * 127
    symbol = f"_RNvCu{len(ascii_part) + 4}_{ascii_part}_kva3foo"
    assert demangle(symbol) == "a" * 105 + "\x85" + "a" * 22 + "::foo"
    ascii_part = "a" * 128
    symbol = f"_RNvCu{len(ascii_part) + 4}_{ascii_part}_kva3foo"
    assert demangle(symbol) == f"punycode{{{ascii_part}-kva}}::foo"


def crate_arguments_at_the_limit(room):
    """A symbol whose plain form crosses the output limit inside a crate
    root's "[disambiguator]", with `room` bytes left when its "[" comes, and
    that plain form as the renderer must write it: each piece whole or not at
    all, then the marker. The generic arguments are back-references to one
    crate root `name[ffffffffffffffff]`; the length of its name is chosen so
    that one of its "[" falls `room` bytes before the limit."""
    limit = 1_000_000
    head = "foo::bar::<"
    hex_digits = "f" * 16
    for length in range(60, 400):
        name = "n" * length
        first_bracket = len(head) + length  # the first argument has no ", "
        step = 2 + length + 2 + len(hex_digits)  # ", " name "[" digits "]"
        if (limit - room - first_bracket) % step == 0:
            break
    crate = f"CslYGhA16ahyd_{length}{name}"
    arguments = (limit - first_bracket) // step + 3
    text = "INvC3foo3bar" + crate + ("B" + base62(len("INvC3foo3bar"))) * arguments + "E"
    pieces = ["foo", "::", "bar", "::", "<", name, "[", hex_digits, "]"]
    pieces += [", ", name, "[", hex_digits, "]"] * arguments + [">"]
    written = ""
    for piece in pieces:
        if len(written) + len(piece) > limit:
            break
        written += piece
    return "_R" + text, written + "{size limit reached}"


@pytest.mark.parametrize("room", [0, 1, 16, 17, 18])
def test_size_limit_inside_a_disambiguator(raw, room):
    # "[", the digits and "]" are three pieces: the limit may fall between
    # any two of them, and the pieces before it are written.
    symbol, expected = crate_arguments_at_the_limit(room)
    assert raw.render(symbol)[1] == expected
