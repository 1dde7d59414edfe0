"""Which text the filter takes for a symbol: symbols inside the output of
real tools are demangled, and text that holds no symbol passes byte for byte.

The symbols are real: rustc 2021 built a small program (`boom`) with
`-C symbol-mangling-version=v0` and with the default legacy mangling, and
`nm -P --no-demangle` listed them. The lines around them follow the layouts
of the tools named in each case; the demangled forms were worked out by
hand. The tables run through `tolvimer_tools.demangle_bytes` in the test
process, and once through the command to show that both agree.
"""

import base64
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tolvimer_tools import demangle_bytes

# v0 names.
PARSE = "_RNvCseo7TA3O5n4c_4boom5parse"
MAIN = "_RNvCseo7TA3O5n4c_4boom4main"
LANG_START_CLOSURE = "_RNCINvNtCsjrHSEGnQ3l9_3std2rt10lang_startuE0Cseo7TA3O5n4c_4boom"
DEBUG_FMT = "_RNvXs1g_NtCsgEmfK2I1SDS_4core3fmtRReNtB6_5Debug3fmtCseo7TA3O5n4c_4boom"
SIP_WRITE = (
    "_RNvXs3_NtNtCsgEmfK2I1SDS_4core4hash3sipINtB5_6HasherNtB5_11Sip13RoundsENtB7_"
    "6Hasher5writeCseo7TA3O5n4c_4boom.llvm.4348828100299339651"
)
# Legacy names.
LEGACY_PARSE = "_ZN4boom5parse17hdc84f4275978761bE"
LEGACY_CLOSURE = "_ZN3std2rt10lang_start28_$u7b$$u7b$closure$u7d$$u7d$17hc97db63c660db1e4E"

# The same names demangled (the default, alternate form).
D_PARSE = "boom::parse"
D_MAIN = "boom::main"
D_LANG_START_CLOSURE = "std::rt::lang_start::<()>::{closure#0}"
D_DEBUG_FMT = "<&&str as core::fmt::Debug>::fmt"
D_SIP_WRITE = "<core::hash::sip::Hasher<core::hash::sip::Sip13Rounds> as core::hash::Hasher>::write"
D_LEGACY_CLOSURE = "std::rt::lang_start::{{closure}}"

BARE_PARSE = PARSE[1:]  # as a tool prints it after taking the leading `_` off
BARE_LEGACY = LEGACY_PARSE[1:]

# (tool output, the same with the symbols demangled).
TOOL_OUTPUT = [
    # perf script --no-demangle: a sample header, then one frame per line.
    (
        "boom  4242 [003] 12345.678901:     250000 cycles:u: ",
        "boom  4242 [003] 12345.678901:     250000 cycles:u: ",
    ),
    (
        f"\t    55d0c0a1b2c3 {PARSE}+0x1f (/home/dev/boom/target/release/boom)",
        f"\t    55d0c0a1b2c3 {D_PARSE}+0x1f (/home/dev/boom/target/release/boom)",
    ),
    (
        f"\t    55d0c0a1b9f0 {SIP_WRITE}+0x4c (/home/dev/boom/target/release/boom)",
        f"\t    55d0c0a1b9f0 {D_SIP_WRITE}+0x4c (/home/dev/boom/target/release/boom)",
    ),
    (
        f"\t    7f3a1c02a1ca {LEGACY_CLOSURE}+0xd (/home/dev/boom/target/release/boom)",
        f"\t    7f3a1c02a1ca {D_LEGACY_CLOSURE}+0xd (/home/dev/boom/target/release/boom)",
    ),
    (
        "\t    7f3a1c029d90 __libc_start_call_main+0x80 (/usr/lib/x86_64-linux-gnu/libc.so.6)",
        "\t    7f3a1c029d90 __libc_start_call_main+0x80 (/usr/lib/x86_64-linux-gnu/libc.so.6)",
    ),
    # objdump -d: a function label, calls with and without @plt, a RIP-relative
    # operand with its comment.
    (f"0000000000015e90 <{PARSE}>:", f"0000000000015e90 <{D_PARSE}>:"),
    (
        f"   15ea4:\te8 67 f7 ff ff       \tcall   15610 <{MAIN}>",
        f"   15ea4:\te8 67 f7 ff ff       \tcall   15610 <{D_MAIN}>",
    ),
    (
        f"   15eb2:\te8 d9 fe ff ff       \tcall   15d90 <{LEGACY_PARSE}@plt>",
        f"   15eb2:\te8 d9 fe ff ff       \tcall   15d90 <{D_PARSE}@plt>",
    ),
    (
        f"   15eb7:\t48 8d 05 42 31 02 00 \tlea    0x23142(%rip),%rax        # 39000 <{DEBUG_FMT}+0x10>",
        f"   15eb7:\t48 8d 05 42 31 02 00 \tlea    0x23142(%rip),%rax        # 39000 <{D_DEBUG_FMT}+0x10>",
    ),
    (
        "   15ebe:\t48 89 e5             \tmov    %rsp,%rbp",
        "   15ebe:\t48 89 e5             \tmov    %rsp,%rbp",
    ),
    # nm -P --no-demangle and plain nm --no-demangle.
    (f"{PARSE} t 15e90 1e7", f"{D_PARSE} t 15e90 1e7"),
    (f"0000000000015810 T {MAIN}", f"0000000000015810 T {D_MAIN}"),
    (f"                 U {LEGACY_PARSE}", f"                 U {D_PARSE}"),
    # dtrace stacks (module, backtick, symbol+offset) and bpftrace ustack.
    (f"              boom`{PARSE}+0x1f", f"              boom`{D_PARSE}+0x1f"),
    (
        f"              boom`{LANG_START_CLOSURE}+0xd",
        f"              boom`{D_LANG_START_CLOSURE}+0xd",
    ),
    (f"        {PARSE}+31", f"        {D_PARSE}+31"),
    # Folded stacks for flame graphs.
    (
        f"boom;{LANG_START_CLOSURE};{MAIN};{PARSE} 12",
        f"boom;{D_LANG_START_CLOSURE};{D_MAIN};{D_PARSE} 12",
    ),
    (f"boom;{LEGACY_CLOSURE};{LEGACY_PARSE} 3", f"boom;{D_LEGACY_CLOSURE};{D_PARSE} 3"),
    # gdb with demangling off.
    (
        f"#1  0x000055555556a0b4 in {PARSE} () at boom.rs:8",
        f"#1  0x000055555556a0b4 in {D_PARSE} () at boom.rs:8",
    ),
    (
        f"Breakpoint 1, 0x0000555555569e94 in {PARSE} ()",
        f"Breakpoint 1, 0x0000555555569e94 in {D_PARSE} ()",
    ),
    (
        f"   0x0000555555569e90 <+0>:\tpush   %rbx   # <{PARSE}+4>",
        f"   0x0000555555569e90 <+0>:\tpush   %rbx   # <{D_PARSE}+4>",
    ),
    # Linker maps: the symbol lines are demangled; section names such as
    # `.text._RNv...` stay as they are (a dot comes before the name).
    (
        f" .text.{PARSE}",
        f" .text.{PARSE}",
    ),
    (
        f"                0x0000000000015e90                {PARSE}",
        f"                0x0000000000015e90                {D_PARSE}",
    ),
    (
        f"           15e90            15e90        0     1                 {PARSE}",
        f"           15e90            15e90        0     1                 {D_PARSE}",
    ),
    # Linker errors (GNU ld and lld).
    (
        f"/usr/bin/ld: boom.o: in function `{MAIN}':",
        f"/usr/bin/ld: boom.o: in function `{D_MAIN}':",
    ),
    (
        f"boom.rs:(.text.{MAIN}+0x1f): undefined reference to `{PARSE}'",
        f"boom.rs:(.text.{MAIN}+0x1f): undefined reference to `{D_PARSE}'",
    ),
    (f"ld.lld: error: undefined symbol: {PARSE}", f"ld.lld: error: undefined symbol: {D_PARSE}"),
    (f">>>               boom.o:({MAIN})", f">>>               boom.o:({D_MAIN})"),
    # The bare prefixes, where tools print them.
    (f"\t    55d0c0a1b2c3 {BARE_PARSE}+0x1f (/app)", f"\t    55d0c0a1b2c3 {D_PARSE}+0x1f (/app)"),
    (f"call 15d90 <{BARE_PARSE}@plt>", f"call 15d90 <{D_PARSE}@plt>"),
    (f"boom;{BARE_PARSE};{BARE_LEGACY} 7", f"boom;{D_PARSE};{D_PARSE} 7"),
    (f"undefined reference to `{BARE_PARSE}'", f"undefined reference to `{D_PARSE}'"),
    (f"{BARE_PARSE} t 15e90 1e7", f"{D_PARSE} t 15e90 1e7"),
    (f"[\"{BARE_PARSE}\", '{BARE_LEGACY}']", f"[\"{D_PARSE}\", '{D_PARSE}']"),
    (f"({BARE_PARSE}.cold)", f"({D_PARSE}.cold)"),
    # macOS adds an underscore.
    (f"boom`_{PARSE}+0x1f", f"boom`{D_PARSE}+0x1f"),
    (f"0000000100003f50 T _{LEGACY_PARSE}", f"0000000100003f50 T {D_PARSE}"),
]

# Text without symbols, which must pass byte for byte.
UNCHANGED = [
    # Paths to crate roots only, which no compiler emits as a symbol.
    "RC3abc",
    "_RC3abc __RC3abc _RCs9_3abc RC3abc.cold",
    '"RC1x"',
    "/RC3RDO+",
    # Prose.
    "RNA and ZNF genes; RNAseq, RIKEN, ZN1E and ZNE.",
    "Run the R interpreter: R --vanilla < script.R",
    "RUST_BACKTRACE=full RUSTFLAGS='-C symbol-mangling-version=v0' cargo run",
    "The ZNote app (RIP) saved RN3 notes.",
    # Source code.
    "let rng = RNG::new(); // _RNG and R_N are macros",
    '#define ZN_MAX 10\nstatic const char *s = R"(raw)"; int _Z = 1;',
    "fn f() -> Result<RNvC, E> { Ok(RI) }",
    "self.R = RNvC3foo3bar_ + x.RNvC3foo3bar + a_RNvC3foo3bar",
    'assert_eq!(v[0], ZN3foo); map["RIC"] = 1;',
    # A bare prefix in a place tools do not print symbols.
    f"key={BARE_PARSE} /{BARE_PARSE}/ -{BARE_PARSE} {BARE_PARSE}=1 {BARE_PARSE}/x",
    f"+{BARE_PARSE}+ {BARE_PARSE}+x {BARE_PARSE}.cold/ \u00e9{BARE_PARSE} :{BARE_PARSE}",
    f"#{BARE_LEGACY} ={BARE_LEGACY} {BARE_LEGACY}|x",
    # Base64, including a crafted block with bare prefixes inside.
    base64.b64encode(bytes(range(256))).decode(),
    "bR3JpbmcvUkMzUkRPK3RoZSBxdWljayBicm93biBmb3g/RNvC3foo3bar+/RC3RDO+/ZN3fooE==",
    "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu\nRNvC3foo3bar/dGV4dA==\nZN3fooE+Zm9v",
    # Hex dumps.
    "00000000: 7f45 4c46 0201 0100 0000 0000 0000 0000  .ELF............",
    "00000010  52 4e 76 43 33 66 6f 6f  33 62 61 72 00 00 00 00  |RNvC3foo3bar....|",
    "0x7ffd5f52e1a0: 0x5f524e76 0x43336661 0x000055d0c0a1b2c3",
    # UUIDs and hashes.
    "123e4567-e89b-12d3-a456-426614174000 9F1B2D3C-0A4E-4C8F-B7D6-5E2A1C3B4D5F",
    "sha256:5f524e7643336661a0c4e5f6071829304a5b6c7d8e9f00112233445566778899",
    # Paths.
    "/usr/lib/R/library/ZNF/RNA-seq/R3.4/file_RNvC3foo3bar.rs",
    "C:\\Users\\R\\AppData\\RNvC3foo3bar\\ZN3fooE.dll",
    "/home/dev/.cargo/registry/src/index.crates.io-6f17d22bba15001f/tokio-1.38.0/src/lib.rs:7",
    # Names that fail to demangle or demangle to nothing.
    "_ZN3foo _ZN5fooE _ZN3fooEabc _RNvB_3foo _ZNE _ZN17h0123456789abcdefE ___ZN3fooE",
    # C++ names, left for a C++ demangler.
    "call _ZN3foo3barEv <_Z3fooi> _ZNSt6vectorIiSaIiEE9push_backERKi@plt",
    # Invalid UTF-8 is copied as it is.
    "\udcff\udcfe RNvC \udcc3(",
]


def encode(text):
    return text.encode("utf-8", "surrogateescape")


@pytest.mark.parametrize("line, expected", TOOL_OUTPUT)
def test_symbols_in_tool_output_are_demangled(line, expected):
    assert demangle_bytes(encode(line)) == encode(expected)


@pytest.mark.parametrize("text", UNCHANGED)
def test_text_without_symbols_passes_unchanged(text):
    assert demangle_bytes(encode(text)) == encode(text)


def test_the_command_agrees_with_the_function():
    text = "\n".join([line for line, _ in TOOL_OUTPUT] + UNCHANGED) + "\n"
    expected = "\n".join([line for _, line in TOOL_OUTPUT] + UNCHANGED) + "\n"
    result = subprocess.run(
        [sys.executable, "-m", "tolvimer_tools"],
        input=encode(text),
        capture_output=True,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == encode(expected)


# A bare prefix between each pair of characters that may surround it.
BARE_BEFORE = ["", " ", "\t", "\n", "<", "(", "[", "{", "'", '"', "`", ",", ";"]
BARE_AFTER = [
    "",
    " ",
    "\t",
    "\r",
    ">",
    ")",
    "]",
    "}",
    "'",
    '"',
    "`",
    ",",
    ";",
    ":",
    "@plt",
    "+0x1f",
    "+31",
]


@pytest.mark.parametrize("before", BARE_BEFORE)
@pytest.mark.parametrize("after", BARE_AFTER)
def test_bare_prefix_between_accepted_characters(before, after):
    assert demangle_bytes(encode(before + BARE_PARSE + after)) == encode(before + D_PARSE + after)


@pytest.mark.parametrize(
    "before", ["/", "\\", "=", "+", "-", ":", "|", ">", ")", "#", "!", "*", "\u00e9"]
)
@pytest.mark.parametrize("symbol", [BARE_PARSE, BARE_LEGACY])
def test_bare_prefix_after_other_characters_is_left_alone(before, symbol):
    text = encode(before + symbol + " ")
    assert demangle_bytes(text) == text


@pytest.mark.parametrize(
    "after", ["/", "\\", "=", "+", "+x", "-", "|", "#", "!", "*", "\u00e9", ".cold/"]
)
@pytest.mark.parametrize("symbol", [BARE_PARSE, BARE_LEGACY])
def test_bare_prefix_before_other_characters_is_left_alone(after, symbol):
    text = encode(" " + symbol + after)
    assert demangle_bytes(text) == text


@pytest.mark.parametrize("before", ["/", "=", "+", "-", ":", "|", ">", ")", "\u00e9", "@"])
def test_underscore_prefixes_after_any_character_that_ends_a_name(before):
    # The underscore forms are far less likely in ordinary text than a
    # capital R or Z, so they are taken after any character but those of
    # a name.
    for symbol in (PARSE, LEGACY_PARSE, "_" + PARSE):
        assert demangle_bytes(encode(before + symbol + "/")) == encode(before + D_PARSE + "/")


@pytest.mark.parametrize(
    "text",
    [
        # The tags that can begin the path of an item follow `_R`; only a
        # nested path or an instantiation follows a bare `R`.
        "_RNvC3foo3bar",
        "_RINvC3foo3barjE",
        "_RMC3fooNtC3foo3Bar",
        "_RXC3fooNtC3foo3BarNtC3foo5Trait",
        "_RYNtC3foo3BarNtC3foo5Trait",
    ],
)
def test_v0_tags_after_an_underscore(text):
    assert demangle_bytes(encode(text)) != encode(text)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("RNvC3foo3bar", "foo::bar"),
        ("RINvC3foo3barjE", "foo::bar::<usize>"),
        ("RMC3fooNtC3foo3Bar", "RMC3fooNtC3foo3Bar"),
        ("RXC3fooNtC3foo3BarNtC3foo5Trait", "RXC3fooNtC3foo3BarNtC3foo5Trait"),
        ("RYNtC3foo3BarNtC3foo5Trait", "RYNtC3foo3BarNtC3foo5Trait"),
    ],
)
def test_v0_tags_after_a_bare_r(text, expected):
    assert demangle_bytes(encode(text)) == encode(expected)


BASE64_TEXT = st.binary(max_size=600).map(
    lambda data: base64.encodebytes(data) + base64.b64encode(data)
)
BASE64URL_TEXT = st.binary(max_size=600).map(base64.urlsafe_b64encode)
HEX_TEXT = st.binary(max_size=400).map(
    lambda data: data.hex().encode() + b" " + data.hex(" ", 2).upper().encode()
)
WORDS = st.sampled_from(
    [
        "R",
        "RN",
        "RI",
        "RC",
        "ZN",
        "Z",
        "_R",
        "_Z",
        "E",
        "N",
        "v",
        "C",
        "3foo",
        "3bar",
        "1a",
        "0",
        "the",
        "Rust",
        "RUST",
        "RNA",
        "ZNF",
        "x",
        "_",
        "$",
        ".",
        "..",
        "-",
        "::",
        "u8",
        "C3",
        "s9_",
    ]
)
SEPARATORS = st.sampled_from(
    [" ", "\n", "\t", ", ", "; ", "(", ")", "<", ">", "/", "=", "+", "'", '"', "`"]
)
WORDY_TEXT = st.lists(st.tuples(WORDS, SEPARATORS), max_size=60).map(
    lambda pairs: "".join(word + separator for word, separator in pairs).encode()
)
PRINTABLE_TEXT = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=500).map(
    str.encode
)


@settings(max_examples=300, deadline=None)
@given(st.one_of(BASE64_TEXT, BASE64URL_TEXT, HEX_TEXT, PRINTABLE_TEXT))
def test_random_base64_hex_and_text_pass_unchanged(text):
    assert demangle_bytes(text) == text


@settings(max_examples=300, deadline=None)
@given(WORDY_TEXT)
def test_text_made_of_symbol_fragments_passes_unchanged(text):
    # Prefixes and other pieces of symbols, each between separators, which
    # never join two words: none is a symbol on its own.
    assert demangle_bytes(text) == text


# Mixed Rust and C++ text, as `tolvimer | c++filt` reads it: a legacy name
# with an element of a C++ anonymous namespace (`_GLOBAL__N...`) and no hash
# element is C++, which a C++ demangler shows as `(anonymous namespace)`; it
# stays as it is, in every form a candidate takes. Legacy Rust names end
# with a hash element, and stay demangled.
CXX_ANONYMOUS = "_ZN12_GLOBAL__N_113single_threadE"


@pytest.mark.parametrize(
    "text, expected",
    [
        (CXX_ANONYMOUS, CXX_ANONYMOUS),
        ("mov " + CXX_ANONYMOUS + "(%rip),%rax", "mov " + CXX_ANONYMOUS + "(%rip),%rax"),
        ("<_ZN12_GLOBAL__N_13foo3barE.cold@plt>", "<_ZN12_GLOBAL__N_13foo3barE.cold@plt>"),
        ("call ZN12_GLOBAL__N_13fooE@plt", "call ZN12_GLOBAL__N_13fooE@plt"),
        ("__ZN3foo16_GLOBAL__N_a.cc3barE", "__ZN3foo16_GLOBAL__N_a.cc3barE"),
        ("_ZN10_GLOBAL__N3fooE", "_ZN10_GLOBAL__N3fooE"),
        # With a hash element: a Rust name.
        ("_ZN12_GLOBAL__N_13foo17h0123456789abcdefE", "_GLOBAL__N_1::foo"),
        # Near misses of the element: Rust names as before.
        ("_ZN12_GLOBAL__X_13fooE", "_GLOBAL__X_1::foo"),
        ("_ZN13a_GLOBAL__N_13fooE", "a_GLOBAL__N_1::foo"),
        ("_ZN9_GLOBAL__3fooE", "_GLOBAL__::foo"),
        # Side by side with Rust names.
        (
            CXX_ANONYMOUS + ";" + LEGACY_PARSE + ";" + PARSE,
            CXX_ANONYMOUS + ";" + D_PARSE + ";" + D_PARSE,
        ),
    ],
)
def test_legacy_names_of_cxx_anonymous_namespaces_stay(engine, text, expected):
    from tolvimer_tools import demangle_text

    assert demangle_text(text) == expected


def test_legacy_names_of_cxx_anonymous_namespaces_stay_with_hashes_shown(engine):
    from tolvimer_tools import demangle_text

    text = CXX_ANONYMOUS + " _ZN12_GLOBAL__N_13foo17h0123456789abcdefE"
    expected = CXX_ANONYMOUS + " _GLOBAL__N_1::foo::h0123456789abcdef"
    assert demangle_text(text, include_hash=True) == expected


def test_the_symbol_functions_still_demangle_cxx_anonymous_namespaces():
    import tolvimer
    from tolvimer_tools import demangle_many

    assert tolvimer.demangle(CXX_ANONYMOUS) == "_GLOBAL__N_1::single_thread"
    assert demangle_many([CXX_ANONYMOUS]) == ["_GLOBAL__N_1::single_thread"]
