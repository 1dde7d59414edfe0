"""Symbols produced by the Rust compiler (see tools/gen_real_symbols.py)."""

from pathlib import Path

import pytest

from tolvimer import demangle

DATA = Path(__file__).resolve().parents[1] / "data"


def load(name):
    lines = (DATA / name).read_text(encoding="ascii").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


@pytest.mark.parametrize("name", ["real_v0_symbols.txt", "real_legacy_symbols.txt"])
def test_every_real_symbol_demangles_in_both_forms(name):
    failures = []
    for symbol in load(name):
        try:
            alternate = demangle(symbol)
            plain = demangle(symbol, include_hash=True)
        except ValueError as error:
            failures.append(f"{symbol}: {error}")
            continue
        if len(plain) < len(alternate):
            failures.append(f"{symbol}: the plain form is shorter than the alternate form")
    assert not failures, "\n".join(failures[:20])


GENERICS = "generics[bcfecf2ec316f6ed]"
DYN = "dyn_and_fn_ptrs[3573a373c09e4cf5]"
NIGHTLY = "nightly_const_values[9eb0d7f99d49d4b8]"
CORE = "core[c1f1a4ba060b9bfa]"


# Each checked by hand against the item of tools/rust_samples it names.
@pytest.mark.parametrize(
    "symbol, alternate, plain",
    [
        (
            "_RINvCsge16rWY1X3d_8generics8const_u8Khff_EB2_",
            "generics::const_u8::<255>",
            f"{GENERICS}::const_u8::<255u8>",
        ),
        (
            "_RINvCsge16rWY1X3d_8generics10const_charKcfc_EB2_",
            "generics::const_char::<'ü'>",
            f"{GENERICS}::const_char::<'ü'>",
        ),
        (
            "_RNvMsn_Csge16rWY1X3d_8genericsINtB5_6TaggedhKb1_Kcdf_Ksn7_E3tagB5_",
            "<generics::Tagged<u8, true, 'ß', -7>>::tag",
            f"<{GENERICS}::Tagged<u8, true, 'ß', -7i16>>::tag",
        ),
        (
            "_RNvMs3_Csge16rWY1X3d_8genericsINtB5_3ArrKjffffffffffffffff_E3lenB5_",
            "<generics::Arr<18446744073709551615>>::len",
            f"<{GENERICS}::Arr<18446744073709551615usize>>::len",
        ),
        (
            "_RNvXsb_Csge16rWY1X3d_8genericsAhj4_NtB5_8Describe8describe",
            "<[u8; 4] as generics::Describe>::describe",
            f"<[u8; 4usize] as {GENERICS}::Describe>::describe",
        ),
        (
            "_RNvXsj_Csge16rWY1X3d_8genericsINtB5_7WrapperIBt_INtNtCsgEmfK2I1SDS_4core6option6OptionhEE"
            "ENtB5_8Describe8describeB5_",
            "<generics::Wrapper<generics::Wrapper<core::option::Option<u8>>> as generics::Describe>::describe",
            f"<{GENERICS}::Wrapper<{GENERICS}::Wrapper<{CORE}::option::Option<u8>>> as {GENERICS}::Describe>"
            "::describe",
        ),
        (
            "_RNCNCNCINvCsgL8CLyCQjRQ_8closures15generic_closurehE000B8_",
            "closures::generic_closure::<u8>::{closure#0}::{closure#0}::{closure#0}",
            "closures[c337b9b8f20d2d98]::generic_closure::<u8>::{closure#0}::{closure#0}::{closure#0}",
        ),
        (
            "_RNvXs3_Cs4Awno175Dnt_15dyn_and_fn_ptrsDNtNtNtNtCsgEmfK2I1SDS_4core4iter6traits8iterator"
            "8Iteratorp4ItemhEL_NtB5_4Kind4kind",
            "<dyn core::iter::traits::iterator::Iterator<Item = u8> as dyn_and_fn_ptrs::Kind>::kind",
            f"<dyn {CORE}::iter::traits::iterator::Iterator<Item = u8> as {DYN}::Kind>::kind",
        ),
        (
            "_RINvCs4Awno175Dnt_15dyn_and_fn_ptrs7phantomFG0_RL1_eRL0_eERL1_eEB2_",
            "dyn_and_fn_ptrs::phantom::<for<'a, 'b> fn(&'a str, &'b str) -> &'a str>",
            f"{DYN}::phantom::<for<'a, 'b> fn(&'a str, &'b str) -> &'a str>",
        ),
        (
            "_RNvXs6_Cs4Awno175Dnt_15dyn_and_fn_ptrsFUKCPhvElNtB5_4Kind4kind",
            '<unsafe extern "C" fn(*const u8, ...) -> i32 as dyn_and_fn_ptrs::Kind>::kind',
            f'<unsafe extern "C" fn(*const u8, ...) -> i32 as {DYN}::Kind>::kind',
        ),
        (
            "_RNvNtCshzQw0I2XqtW_13unicode_namesu9gre_6ka8lu10mnchen_3ya",
            "unicode_names::grüße::münchen",
            "unicode_names[ccbe70fe33065972]::grüße::münchen",
        ),
        (
            "_RNSNvCsqw0GIAVPeE_19shims_statics_async10where_am_i5reifyB3_",
            "shims_statics_async::where_am_i::{shim:reify#0}",
            "shims_statics_async[4fb425c6d772dd2]::where_am_i::{shim:reify#0}",
        ),
        (
            "_RINvCsdCHRaFhfmJ0_20nightly_const_values6by_strKRe6772c3bcc39f650a_EB2_",
            'nightly_const_values::by_str::<"grüße\\n">',
            f'{NIGHTLY}::by_str::<"grüße\\n">',
        ),
        (
            "_RINvCsdCHRaFhfmJ0_20nightly_const_values8by_pointKVNtB2_5PointS1xm3_1yan2_EEB2_",
            "nightly_const_values::by_point::<{nightly_const_values::Point { x: 3, y: -2 }}>",
            f"{NIGHTLY}::by_point::<{{{NIGHTLY}::Point {{ x: 3u32, y: -2i8 }}}}>",
        ),
        (
            "_RINvCsdCHRaFhfmJ0_20nightly_const_values4sizeINtNtCs8NwYtU1Mohg_4core6option6Option"
            "WhRh0_h64_EEB2_",
            "nightly_const_values::size::<core::option::Option<u8 is 0..=100>>",
            f"{NIGHTLY}::size::<core[667c7a611d73a360]::option::Option<u8 is 0u8..=100u8>>",
        ),
        (
            "_ZN13unicode_names13gr$ufc$$udf$e11m$ufc$nchen17h090f47cb97381324E",
            "unicode_names::grüße::münchen",
            "unicode_names::grüße::münchen::h090f47cb97381324",
        ),
        (
            "_ZN41_$LT$u8$u20$as$u20$generics..Describe$GT$8describe17h255bb12d123cb83eE",
            "<u8 as generics::Describe>::describe",
            "<u8 as generics::Describe>::describe::h255bb12d123cb83e",
        ),
    ],
)
def test_hand_checked(symbol, alternate, plain):
    assert symbol in load("real_v0_symbols.txt") + load("real_legacy_symbols.txt")
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=True) == plain
