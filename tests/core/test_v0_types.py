"""v0 types, each rendered as the generic argument of foo::bar."""

import pytest

from tests.support.v0_text import BASIC_TYPES, base62, behind_backref, generic_arg
from tolvimer import DemangleError, demangle


def lifetimes(count):
    return ["'" + (chr(ord("a") + i) if i < 26 else f"_{i}") for i in range(count)]


@pytest.mark.parametrize("letter, name", sorted(BASIC_TYPES.items()))
def test_basic_types(letter, name):
    assert demangle(generic_arg(letter)) == f"foo::bar::<{name}>"


@pytest.mark.parametrize("letter", ["g", "k", "q", "r", "w"])
def test_letters_that_are_not_types(letter):
    with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
        demangle(generic_arg(letter))


@pytest.mark.parametrize(
    "text, alternate, plain",
    [
        ("Rh", "&u8", None),
        ("RL_h", "&u8", None),
        ("Qh", "&mut u8", None),
        ("QL_h", "&mut u8", None),
        ("Pa", "*const i8", None),
        ("Oh", "*mut u8", None),
        ("Sl", "[i32]", None),
        ("Ahj8_", "[u8; 8]", "[u8; 8usize]"),
        ("AAhj2_j3_", "[[u8; 2]; 3]", "[[u8; 2usize]; 3usize]"),
        ("SRe", "[&str]", None),
        ("TE", "()", None),
        ("TlE", "(i32,)", None),
        ("TlhE", "(i32, u8)", None),
        ("TTEE", "((),)", None),
        # Function pointers.
        ("FEu", "fn()", None),
        ("FlEl", "fn(i32) -> i32", None),
        ("FlEu", "fn(i32)", None),
        ("FlhEz", "fn(i32, u8) -> !", None),
        ("FUEu", "unsafe fn()", None),
        ("FUKCEu", 'unsafe extern "C" fn()', None),
        ("FKClvEu", 'extern "C" fn(i32, ...)', None),
        ("FK7efi_apiEu", 'extern "efi-api" fn()', None),
        ("FK4abc_Eu", 'extern "abc-" fn()', None),
        ("FK4__abcEu", 'extern "-abc" fn()', None),
        ("FK6systemEu", 'extern "system" fn()', None),
        # Binders name lifetimes by depth.
        ("FG_RL0_hEu", "for<'a> fn(&'a u8)", None),
        ("FG0_RL0_hRL1_hEu", "for<'a, 'b> fn(&'b u8, &'a u8)", None),
        ("FG_FG_RL0_hRL1_hEuEu", "for<'a> fn(for<'b> fn(&'b u8, &'a u8))", None),
        ("FG_QL0_hEu", "for<'a> fn(&'a mut u8)", None),
        ("FG_RL_hEu", "for<'a> fn(&u8)", None),
        # Trait objects.
        ("DC3fooEL_", "dyn foo", None),
        ("DC3fooC3barEL_", "dyn foo + bar", None),
        ("DG_C3fooEL_", "dyn for<'a> foo", None),
        ("FG_DC3fooEL0_Eu", "for<'a> fn(dyn foo + 'a)", None),
        ("DC3foop6OutputlEL_", "dyn foo<Output = i32>", None),
        ("DC3foop6Outputlp4ItemhEL_", "dyn foo<Output = i32, Item = u8>", None),
        ("DIC3fooTlEEp6OutputlEL_", "dyn foo<(i32,), Output = i32>", None),
        ("DIC3fooEEL_", "dyn foo<>", None),
        ("DIC3fooEp6OutputlEL_", "dyn foo<, Output = i32>", None),
        ("DIC3foolEC3barEL_", "dyn foo<i32> + bar", None),
        ("DC3foop1NKj3_EL_", "dyn foo<N = 3>", "dyn foo<N = 3usize>"),
        ("DCs_3fooEL_", "dyn foo", "dyn foo[1]"),
        ("DNtC3std4SendEL_", "dyn std::Send", None),
        # Pattern types.
        ("WhN", "u8 is !null", None),
        ("WhONNE", "u8 is !null | !null", None),
        ("WhONRh1_h2_NE", "u8 is !null | 1..=2 | !null", "u8 is !null | 1u8..=2u8 | !null"),
        ("WhRh1_h9_", "u8 is 1..=9", "u8 is 1u8..=9u8"),
        ("WaRan80_a7f_", "i8 is -128..=127", "i8 is -128i8..=127i8"),
        # The #[splat] marker.
        ("wl", "#[splat] i32", None),
        ("FwTlhEEu", "fn(#[splat] (i32, u8))", None),
        ("wRh", "#[splat] &u8", None),
        # Named types are paths in type position.
        ("NtC3foo3Baz", "foo::Baz", None),
        ("INtC3foo3BazlE", "foo::Baz<i32>", None),
        ("RINtC3foo3BazL_hE", "&foo::Baz<'_, u8>", None),
    ],
)
def test_types(text, alternate, plain):
    symbol = generic_arg(text)
    assert demangle(symbol) == f"foo::bar::<{alternate}>"
    assert demangle(symbol, include_hash=True) == f"foo::bar::<{plain or alternate}>"


@pytest.mark.parametrize(
    "text",
    [
        "R",
        "RL",
        "RLx",
        "Ah",  # array without a length
        "Tl",
        "F",
        "FG",
        "FK",  # calling convention missing
        "FKu3kvaEu",  # punycode calling convention
        "FK0Eu",  # empty calling convention
        "FlE",  # no return type
        "DC3fooE",  # no lifetime bound
        "DC3fooEL",
        "DC3foopE",
        "DC3foop3OutEL_",
        "Wh",
        "WhX",
        "WhO",
        "WhOE",  # at least one alternative
        "WhR",
        "Bz_",  # points forward
        "ww",
    ],
)
def test_invalid_types_are_not_recognised(text):
    with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
        demangle(generic_arg(text))


@pytest.mark.parametrize(
    "inner, expected, stem",
    [
        ("DC3fooE", "dyn foo{invalid syntax}", "invalid syntax"),
        ("DC3fooZ", "dyn foo + {invalid syntax}{invalid syntax}", "invalid syntax"),
        ("WhO", "u8 is {invalid syntax}{invalid syntax}", "invalid syntax"),
        ("ww", "#[splat] {invalid syntax}", "invalid syntax"),
        ("RL0_h", "&'{invalid syntax} ?", "invalid syntax"),
        ("QL1_h", "&'{invalid syntax} mut ?", "invalid syntax"),
        ("AZ", "[{invalid syntax}; ?]", "invalid syntax"),
        ("TlZ", "(i32, {invalid syntax})", "invalid syntax"),
        ("FlZ", "fn(i32, {invalid syntax}) -> ?", "invalid syntax"),
        ("g", "{invalid syntax}", "invalid syntax"),
    ],
)
def test_errors_met_while_rendering(raw, inner, expected, stem):
    symbol = behind_backref(inner)
    assert raw.render(symbol)[0] == f"{inner}::bar::<{expected}>"
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == f"{stem} while demangling: {symbol}"


@pytest.mark.parametrize("count", [1, 2, 26, 27, 30])
def test_binder_names_beyond_the_alphabet(count):
    # G with digit value v binds v + 2 lifetimes; the innermost is index 1.
    binder = "G_" if count == 1 else f"G{base62(count - 1)}"
    names = lifetimes(count)
    symbol = generic_arg(f"F{binder}RL0_hRL{base62(count)}hEu")
    assert demangle(symbol) == (
        f"foo::bar::<for<{', '.join(names)}> fn(&{names[-1]} u8, &{names[0]} u8)>"
    )


def test_nested_binders_continue_the_names():
    # 26 lifetimes outside, one more inside: the inner one is '_26.
    symbol = generic_arg(f"FG{base62(25)}FG_RL0_hRL{base62(27)}hEuEu")
    outer = ", ".join(lifetimes(26))
    assert demangle(symbol) == f"foo::bar::<for<{outer}> fn(for<'_26> fn(&'_26 u8, &'a u8))>"


def test_huge_binder_hits_the_size_limit():
    symbol = generic_arg("FGzzzzzzzzz_Eu")
    with pytest.raises(DemangleError) as info:
        demangle(symbol)
    assert str(info.value) == f"size limit reached while demangling: {symbol}"


def test_type_back_reference(raw):
    # The tuple at position 12 is referred to from position 16.
    assert demangle("_RINvC3foo3barTlhEBb_E") == "foo::bar::<(i32, u8), (i32, u8)>"


def test_type_back_reference_into_itself(raw):
    # R at 12 and B at 13 refer back to the R: each round opens three levels
    # (the reference, the back-reference type, the jump).
    symbol = "_RINvC3foo3barRBb_E"
    expected = "foo::bar::<" + "&" * 167 + "{recursion limit reached}>"
    assert raw.render(symbol) == (expected, expected)
    with pytest.raises(DemangleError, match="^recursion limit reached while demangling: "):
        demangle(symbol)


def test_rest_of_symbol_rendered_after_recursion(raw):
    symbol = "_RINvC3foo3barRBb_lE"
    assert raw.render(symbol)[0] == "foo::bar::<" + "&" * 167 + "{recursion limit reached}, i32>"


@pytest.mark.parametrize("depth, ok", [(499, True), (500, False)])
def test_nesting_limit_of_types(depth, ok):
    symbol = generic_arg("R" * depth + "l")
    if ok:
        assert demangle(symbol) == "foo::bar::<" + "&" * depth + "i32>"
    else:
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
            demangle(symbol)


@pytest.mark.parametrize("depth, ok", [(498, True), (499, False)])
def test_nesting_limit_of_patterns(depth, ok):
    symbol = generic_arg("Wh" + "O" * depth + "N" + "E" * depth)
    if ok:
        assert demangle(symbol) == "foo::bar::<u8 is !null>"
    else:
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol"):
            demangle(symbol)
