"""v0 constants and the quoting of char and str values, each rendered as a
const generic argument of foo::bar."""

import pytest

from tests.support.v0_text import behind_backref, generic_arg
from tolvimer import DemangleError, demangle


def const(text):
    return generic_arg("K" + text)


def utf8_hex(text):
    return text.encode("utf-8").hex()


@pytest.mark.parametrize(
    "text, alternate, plain",
    [
        ("p", "_", "_"),
        # Integers: decimal, suffix in the plain form only.
        ("h2a_", "42", "42u8"),
        ("j_", "0", "0usize"),
        ("an80_", "-128", "-128i8"),
        ("an0_", "-0", "-0i8"),
        ("s7fff_", "32767", "32767i16"),
        ("lnffffffff_", "-4294967295", "-4294967295i32"),
        ("x0_", "0", "0i64"),
        ("n1_", "1", "1i128"),
        ("i1_", "1", "1isize"),
        ("tffff_", "65535", "65535u16"),
        ("m1_", "1", "1u32"),
        ("hff1_", "4081", "4081u8"),  # no range check against the type
        ("y" + "f" * 16 + "_", "18446744073709551615", "18446744073709551615u64"),
        ("o" + "0" * 5 + "f" * 16 + "_", "18446744073709551615", "18446744073709551615u128"),
        # 17 significant digits: shown as written, in hexadecimal.
        ("o1" + "0" * 16 + "_", "0x1" + "0" * 16, "0x1" + "0" * 16 + "u128"),
        ("o001" + "0" * 16 + "_", "0x001" + "0" * 16, "0x001" + "0" * 16 + "u128"),
        ("nn1" + "0" * 16 + "_", "-0x1" + "0" * 16, "-0x1" + "0" * 16 + "i128"),
        ("o00000001_", "1", "1u128"),
        # Bools.
        ("b0_", "false", None),
        ("b1_", "true", None),
        ("b001_", "true", None),
        ("b_", "false", None),
        # References to str, str, and aggregates (braced as arguments).
        ("Re616263_", '"abc"', None),
        ("e616263_", '{*"abc"}', None),
        ("e_", '{*""}', None),
        ("Re_", '""', None),
        ("Rh1_", "{&1}", "{&1u8}"),
        ("Qh1_", "{&mut 1}", "{&mut 1u8}"),
        ("RRh1_", "{&&1}", "{&&1u8}"),
        ("RAh1_E", "{&[1]}", "{&[1u8]}"),
        ("Ah1_h2_E", "{[1, 2]}", "{[1u8, 2u8]}"),
        ("AE", "{[]}", None),
        ("AAh1_EAEE", "{[[1], []]}", "{[[1u8], []]}"),
        ("Th1_E", "{(1,)}", "{(1u8,)}"),
        ("TE", "{()}", None),
        ("Th1_h2_E", "{(1, 2)}", "{(1u8, 2u8)}"),
        ("TRe61_b1_E", '{("a", true)}', None),
        # Values of named types; the path is in value position.
        ("VC3FooU", "{Foo}", None),
        ("VC3FooTh1_E", "{Foo(1)}", "{Foo(1u8)}"),
        ("VC3FooTE", "{Foo()}", None),
        ("VC3FooS1ah1_E", "{Foo { a: 1 }}", "{Foo { a: 1u8 }}"),
        ("VC3FooS1ah1_1bb0_E", "{Foo { a: 1, b: false }}", "{Foo { a: 1u8, b: false }}"),
        ("VC3FooSs_1ah1_E", "{Foo { a: 1 }}", "{Foo { a: 1u8 }}"),
        ("VC3FooSE", "{Foo {  }}", None),
        ("VCs_3FooU", "{Foo}", "{Foo[1]}"),
        ("VINtC3foo3BarjEU", "{foo::Bar::<usize>}", None),
        ("VNtC3foo3BarS1aVC3BazTpEE", "{foo::Bar { a: Baz(_) }}", None),
        ("VC3FooSu5a_b-ch1_E", "{Foo { punycode{a-b-c}: 1 }}", "{Foo { punycode{a-b-c}: 1u8 }}"),
    ],
)
def test_constants(text, alternate, plain):
    symbol = const(text)
    assert demangle(symbol) == f"foo::bar::<{alternate}>"
    assert demangle(symbol, include_hash=True) == f"foo::bar::<{plain or alternate}>"


def test_array_length_is_in_value_form():
    assert demangle(generic_arg("AhTh1_E")) == "foo::bar::<[u8; (1,)]>"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("c61_", "'a'"),
        ("c27_", "'\\''"),
        ("c22_", "'\"'"),
        ("c5c_", "'\\\\'"),
        ("ca_", "'\\n'"),
        ("c9_", "'\\t'"),
        ("cd_", "'\\r'"),
        ("c0_", "'\\0'"),
        ("c_", "'\\0'"),
        ("c20_", "' '"),
        ("ce9_", "'é'"),
        # Code-point escapes: control, Grapheme_Extend, unassigned, private
        # use, format, separators.
        ("c1b_", "'\\u{1b}'"),
        ("c7f_", "'\\u{7f}'"),
        ("c85_", "'\\u{85}'"),
        ("ca0_", "'\\u{a0}'"),
        ("cad_", "'\\u{ad}'"),
        ("c300_", "'\\u{300}'"),
        ("c9be_", "'\\u{9be}'"),
        ("cff9e_", "'\\u{ff9e}'"),
        ("c378_", "'\\u{378}'"),
        ("ce000_", "'\\u{e000}'"),
        ("c200b_", "'\\u{200b}'"),
        ("c2028_", "'\\u{2028}'"),
        ("c3000_", "'\\u{3000}'"),
        ("cfeff_", "'\\u{feff}'"),
        ("c10ffff_", "'\\u{10ffff}'"),
        # New in Unicode 17.0: written as they are.
        ("c20c1_", "'\u20c1'"),
        ("c323b0_", "'\U000323b0'"),
        ("c33479_", "'\U00033479'"),
        ("c1f600_", "'\U0001f600'"),
    ],
)
def test_char_constants(text, expected):
    assert demangle(const(text)) == f"foo::bar::<{expected}>"


@pytest.mark.parametrize(
    "value, expected",
    [
        ("abc", '"abc"'),
        ("'", '"\'"'),
        ('"', '"\\""'),
        ("\\", '"\\\\"'),
        ("a\nb\tc\r\x00", '"a\\nb\\tc\\r\\0"'),
        ("grüße", '"grüße"'),
        ("e\u0301", '"e\\u{301}"'),
        ("\u20c1\U000323b0", '"\u20c1\U000323b0"'),
        ("\x7f\u00a0\U0010ffff", '"\\u{7f}\\u{a0}\\u{10ffff}"'),
        ("\U0001f600", '"\U0001f600"'),
    ],
)
def test_str_constants(value, expected):
    assert demangle(const(f"Re{utf8_hex(value)}_")) == f"foo::bar::<{expected}>"
    assert demangle(const(f"e{utf8_hex(value)}_")) == f"foo::bar::<{{*{expected}}}>"


@pytest.mark.parametrize(
    "text",
    [
        "",  # nothing after K
        "jA_",  # upper-case digit
        "j1f",  # no closing underscore
        "j",
        "hn5_",  # unsigned types take no sign
        "b2_",
        "b10000000000000000001_",
        "cd800_",
        "c110000_",
        "c100000000_",
        "e6_",  # odd number of digits
        "Rec3_",  # truncated sequence
        "Re80_",  # stray continuation byte
        "Rec0af_",  # overlong form
        "Ree08080_",  # overlong three-byte form
        "Reeda080_",  # surrogate
        "Ref4908080_",  # above U+10FFFF
        "Ref8888080_",  # five-byte lead
        "Re61ff_",
        "Ah1_",  # array without E
        "Th1_",
        "VC3FooX",
        "VC3Foo",
        "VC3FooS1a",
        "VC3FooSh1_E",  # field without a name
        "d1_",  # no float constants
        "f1_",
        "u",
        "z",
    ],
)
def test_invalid_constants_are_not_recognised(text):
    with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
        demangle(const(text))


@pytest.mark.parametrize(
    "inner, expected",
    [
        # Array lengths are constants in value form, without braces.
        ("AhVC3FooX", "[u8; Foo{invalid syntax}]"),
        ("Ahan", "[u8; -{invalid syntax}]"),
        ("AhAh1_Z", "[u8; [1, {invalid syntax}]]"),
        ("AhTZ", "[u8; ({invalid syntax},)]"),
        ("AhVZ", "[u8; {invalid syntax}?]"),
        # Pattern bounds and bindings are in argument form: what was written
        # before the marker stays, the closing brace follows it.
        ("WhRe6_", "u8 is {*{invalid syntax}}..=?"),
        ("DC3foop1NKVC3FooX", "dyn foo<N = {Foo{invalid syntax}>{invalid syntax}"),
    ],
)
def test_errors_met_while_rendering(raw, inner, expected):
    symbol = behind_backref(inner)
    assert raw.render(symbol)[0] == f"{inner}::bar::<{expected}>"
    with pytest.raises(DemangleError, match="^invalid syntax while demangling"):
        demangle(symbol)


def test_constant_back_references():
    # Position 13 holds the constant h1_ (and in the second symbol the tuple).
    assert demangle("_RINvC3foo3barKh1_KBc_E") == "foo::bar::<1, 1>"
    assert (
        demangle("_RINvC3foo3barKTh1_EKBc_E", include_hash=True) == "foo::bar::<{(1u8,)}, {(1u8,)}>"
    )


@pytest.mark.parametrize("depth, ok", [(498, True), (499, False)])
def test_nesting_limit_of_constants(depth, ok):
    symbol = const("A" * depth + "h1_" + "E" * depth)
    if ok:
        assert demangle(symbol) == "foo::bar::<{" + "[" * depth + "1" + "]" * depth + "}>"
    else:
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
            demangle(symbol)
