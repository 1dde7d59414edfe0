"""Shortening names that a program has already demangled (`--shorten`,
`shorten=True`): the hash that ends a legacy name and the disambiguators of
crate roots go, look-alikes in ordinary text stay."""

import pytest

from tolvimer_tools import demangle_text

CASES = [
    # RUST_BACKTRACE=full frames of legacy and of v0 builds.
    ("   5: std::rt::lang_start_internal::h0123456789abcdef", "   5: std::rt::lang_start_internal"),
    ("  12: boom::main::{{closure}}::h83664c9ad1c2affa", "  12: boom::main::{{closure}}"),
    (
        "   3: <core::slice::iter::Iter<T> as core::iter::traits::iterator::Iterator>::fold::hc62a15c9016c4e5b",
        "   3: <core::slice::iter::Iter<T> as core::iter::traits::iterator::Iterator>::fold",
    ),
    ("   0: std[8e67d2c3a1f20b45]::rt::lang_start_internal", "   0: std::rt::lang_start_internal"),
    (
        "   1: <std[8e67d2c3a1f20b45]::io::Stdout as core[c1f1a4ba060b9bfa]::fmt::Write>::write_fmt",
        "   1: <std::io::Stdout as core::fmt::Write>::write_fmt",
    ),
    (
        "foo[b]::bar::<alloc[1a]::vec::Vec<u8>, &dyn core[c]::any::Any, [foo[2]::X; 3]>",
        "foo::bar::<alloc::vec::Vec<u8>, &dyn core::any::Any, [foo::X; 3]>",
    ),
    ("(foo[0]::bar,foo[ffffffffffffffff]::baz)", "(foo::bar,foo::baz)"),
    # Where the hash ends: before an offset, a blank, a bracket, a dot.
    ("boom::parse::hdc84f4275978761b+0x1f", "boom::parse+0x1f"),
    ("<boom::parse::hdc84f4275978761b> at x", "<boom::parse> at x"),
    ("boom::parse::hdc84f4275978761b.cold", "boom::parse.cold"),
    ("a::b::h0123456789abcdef\r\n", "a::b\r\n"),
    # Look-alikes stay.
    ("v[0] m[1][2] a[ff] x[1]::y", "v[0] m[1][2] a[ff] x::y"),
    ("a::b[1]::c", "a::b[1]::c"),  # not the first element of a path
    ("x.foo[1]::bar $foo[1]::bar", "x.foo[1]::bar $foo[1]::bar"),
    (
        "foo[]::bar foo[g]::bar foo[AB]::bar foo[1] ::bar",
        "foo[]::bar foo[g]::bar foo[AB]::bar foo[1] ::bar",
    ),
    ("foo[12345678901234567]::bar", "foo[12345678901234567]::bar"),  # 17 digits
    ("1foo[1]::bar", "1foo[1]::bar"),  # a crate name does not begin with a digit
    ("a::h0123456789abcde a::h0123456789abcdef0", "a::h0123456789abcde a::h0123456789abcdef0"),
    ("a::h0123456789ABCDEF a::h0123456789abcdeg", "a::h0123456789ABCDEF a::h0123456789abcdeg"),
    ("a::h0123456789abcdef::b", "a::h0123456789abcdef::b"),  # not the last element
    ("::h0123456789abcdef", "::h0123456789abcdef"),
    ("a:h0123456789abcdef a::g0123456789abcdef", "a:h0123456789abcdef a::g0123456789abcdef"),
    (
        "commit 0123456789abcdef0123456789abcdef01234567",
        "commit 0123456789abcdef0123456789abcdef01234567",
    ),
]


@pytest.mark.parametrize("text, expected", CASES)
def test_shorten(text, expected):
    assert demangle_text(text, shorten=True) == expected


@pytest.mark.parametrize("text, expected", CASES)
def test_without_shorten_demangled_names_stay(text, expected):
    assert demangle_text(text) == text


def test_shorten_and_demangle_together():
    text = "_ZN4boom5parse17hdc84f4275978761bE called std[8e67d2c3a1f20b45]::rt::h0123456789abcdef"
    assert demangle_text(text, shorten=True) == "boom::parse called std::rt"
