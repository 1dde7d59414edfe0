"""What follows the name of a symbol found in a text: its `@` part (a
symbol version or what a tool points at, as in `@plt` or `@@GLIBC_2.2.5`),
an `.llvm.` suffix and other dot suffixes, with both engines of the
filter."""

import pytest

from tolvimer_tools import demangle_text

CASES = [
    # An `.llvm.` suffix goes with or without an `@` part after it.
    ("<_ZN3foo3barE.llvm.1234>", "<foo::bar>"),
    ("<_ZN3foo3barE.llvm.1234+0x10>", "<foo::bar+0x10>"),
    ("<_ZN3foo3barE.llvm.1234@plt>", "<foo::bar@plt>"),
    ("<_ZN3foo3barE.llvm.1234@plt+0x10>", "<foo::bar@plt+0x10>"),
    ("_ZN3foo3barE.llvm.99@@GLIBC_2.2.5", "foo::bar@@GLIBC_2.2.5"),
    ("call <_RNvC3foo3bar.llvm.12AB@PLT>", "call <foo::bar@PLT>"),
    (
        "<ZN3foo3barE.llvm.1@plt> (RNvC3foo3bar.llvm.2@GOTPCREL)",
        "<foo::bar@plt> (foo::bar@GOTPCREL)",
    ),
    ("<_ZN8foo..bar3bazE.llvm.7@plt>", "<foo::bar::baz@plt>"),
    # An `@` part right after the name.
    ("_ZN3foo3barE@GLIBC_2.2.5 _RNvC3foo3bar@@V_1", "foo::bar@GLIBC_2.2.5 foo::bar@@V_1"),
    # Other dot suffixes stay, before the `@` part; `.llvm.` goes only at
    # the end of the name, as tolvimer.demangle removes it.
    ("_RNvC3foo3bar.cold@PLT+0x4", "foo::bar.cold@PLT+0x4"),
    ("_ZN3foo3barE.cold.llvm.12@plt", "foo::bar.cold@plt"),
    ("_ZN3foo3barE.llvm.12.cold@plt", "foo::bar.llvm.12.cold@plt"),
    ("_ZN3foo3barE.llvm.12x@plt", "foo::bar.llvm.12x@plt"),
    # A full stop after the `@` part is part of it and stays.
    ("it jumps to _ZN3foo3barE.llvm.1@plt.", "it jumps to foo::bar@plt."),
    # No `@` part: nothing after the `@`, three `@`, another character
    # after it. The candidate is demangled whole, where `.llvm.` followed
    # by digits, `A`-`F` and `@` goes, and anything else stays.
    ("_ZN3foo3barE.llvm.12@ _ZN3foo3barE.llvm.12@@", "foo::bar foo::bar"),
    ("_ZN3foo3barE.llvm.1@@@x", "foo::bar.llvm.1@@@x"),
    ("_ZN3foo3barE.llvm.1@a-b", "foo::bar.llvm.1@a-b"),
    ("_ZN3foo3barE.llvm.1@A@B", "foo::bar"),
    # What comes before the `@` does not demangle, the whole candidate does
    # (a legacy element that holds `.@`).
    ("_ZN5a.@bc3fooE", "a.@bc::foo"),
    # Neither does: the text stays.
    ("_ZN3fooX.llvm.1@plt _ZNE.llvm.1@plt", "_ZN3fooX.llvm.1@plt _ZNE.llvm.1@plt"),
]


@pytest.mark.parametrize("text, expected", CASES)
def test_suffixes(engine, text, expected):
    assert demangle_text(text) == expected


def test_the_at_part_follows_the_plain_form(engine):
    assert demangle_text("<_RNvCs9_3foo3bar.llvm.1@plt>", include_hash=True) == "<foo[b]::bar@plt>"


# Names with every kind of suffix: whatever a name becomes, an `@` part
# after it is kept after that.
NAMES = [
    "_ZN4boom5parse17hdc84f4275978761bE",
    "_ZN3foo3barE.llvm.1234ABCD",
    "_ZN3foo3barE.cold.llvm.5",
    "_ZN3foo3barE.llvm.5.cold",
    "_RNvC3foo3bar.constprop.0",
    "_RNvC3foo3bar.llvm.12",
    "_ZN8foo..bar3bazE.isra.0",
    "_ZN3fooX.llvm.1",
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("at_part", ["@plt", "@PLT", "@@GLIBC_2.2.5", "@GCC_3.0"])
def test_an_at_part_is_kept_after_the_name(engine, name, at_part):
    assert demangle_text(f"<{name}{at_part}>") == demangle_text(f"<{name}>")[:-1] + at_part + ">"
