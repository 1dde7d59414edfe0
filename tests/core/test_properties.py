"""Properties that hold for every input: what may be raised, how the two
output forms relate, and exact outputs for generated v0 symbols."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from tests.support.v0_text import BASIC_TYPES, base62
from tolvimer import DemangleError, demangle

DATA = Path(__file__).resolve().parents[1] / "data"
SIZE_LIMIT_STEM = "size limit reached"

PROPERTY_SETTINGS = settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


def read_symbols(name):
    lines = (DATA / name).read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


REAL_LEGACY = read_symbols("real_legacy_symbols.txt")
REAL_V0 = read_symbols("real_v0_symbols.txt")
REAL = REAL_LEGACY + REAL_V0


def outcome(symbol, **kwargs):
    """("ok", text) or ("error", message); anything else raised escapes."""
    try:
        return ("ok", demangle(symbol, **kwargs))
    except DemangleError as error:
        return ("error", str(error))


def check_forms_agree(symbol):
    """Both forms succeed, or both fail with the same message. The plain form
    is never shorter, so only it can hit the size limit alone."""
    alternate = outcome(symbol)
    plain = outcome(symbol, include_hash=True)
    if alternate[0] == "error" and plain[0] == "error":
        assert alternate[1] == plain[1]
    elif alternate[0] != plain[0]:
        assert plain[0] == "error" and plain[1].startswith(SIZE_LIMIT_STEM), (alternate, plain)
    return alternate, plain


# --- the normaliser: from the plain form to the alternate form -------------

LLVM_SUFFIX = re.compile(r"\.llvm\.[0-9A-F@]*$")
LEGACY_HASH = re.compile(r"h[0-9a-fA-F]*")
DISAMBIGUATOR = re.compile(r"(?<=[\w}])\[[0-9a-f]+\]")
INTEGER_SUFFIX = re.compile(
    r"(?<![\w.])(-?(?:0x[0-9a-f]+|[0-9]+))"
    r"(?:i128|i16|i32|i64|i8|isize|u128|u16|u32|u64|u8|usize)(?![\w])"
)


def legacy_last_element(symbol):
    """(last element text, element count, trailing text) of a legacy symbol
    that needs no `.llvm.` handling beyond a qualifying suffix."""
    name = symbol
    at = name.find(".llvm.")
    if at >= 0 and LLVM_SUFFIX.fullmatch(name[at:]):
        name = name[:at]
    for prefix in ("_ZN", "ZN", "__ZN"):
        if name.startswith(prefix):
            body = name[len(prefix) :]
            break
    else:
        raise AssertionError(f"not a legacy symbol: {symbol}")
    elements = []
    while not body.startswith("E"):
        digits = re.match(r"[0-9]+", body).group()
        length = int(digits)
        elements.append(body[len(digits) : len(digits) + length])
        body = body[len(digits) + length :]
    return elements[-1] if elements else None, len(elements), body[1:]


def normalise_plain(symbol, plain):
    """The plain output with what the alternate form leaves out removed."""
    if symbol.lstrip("_").startswith("ZN"):
        last, count, trailing = legacy_last_element(symbol)
        if last is not None and LEGACY_HASH.fullmatch(last):
            rendering = plain[: len(plain) - len(trailing)]
            shown = last if count == 1 else "::" + last
            assert rendering.endswith(shown)
            return rendering[: len(rendering) - len(shown)] + trailing
        return plain
    return INTEGER_SUFFIX.sub(r"\1", DISAMBIGUATOR.sub("", plain))


@pytest.mark.parametrize(
    "symbol, plain, alternate",
    [
        ("_ZN3foo17h0123456789abcdefE", "foo::h0123456789abcdef", "foo"),
        ("_ZN1hE", "h", ""),
        ("_ZN3foo3hABE.cold", "foo::hAB.cold", "foo.cold"),
        ("_ZN3foo4hxyzE", "foo::hxyz", "foo::hxyz"),
        ("_ZN8a..h1234E", "a::h1234", "a::h1234"),
        ("_RNvCs1234_5mycrt4main", "mycrt[3c1c0]::main", "mycrt::main"),
        ("_RINvC3foo3barKj1f_E", "foo::bar::<31usize>", "foo::bar::<31>"),
        ("_RINvC3foo3barKan80_E", "foo::bar::<-128i8>", "foo::bar::<-128>"),
        ("_RINvC3foo3barSfE", "foo::bar::<[f32]>", "foo::bar::<[f32]>"),
        ("_RNvC3foo4x1u8", "foo::x1u8", "foo::x1u8"),
    ],
)
def test_normaliser(symbol, plain, alternate):
    assert normalise_plain(symbol, plain) == alternate


# --- random and mutated text -----------------------------------------------

GRAMMAR_CHARS = "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ$.@"
PREFIXES = ["", "_R", "R", "__R", "_ZN", "ZN", "__ZN"]


@PROPERTY_SETTINGS
@given(st.text())
@example("_R")
@example("_ZN.llvm.")
@example(".llvm.")
def test_random_text_raises_only_demangle_error(text):
    check_forms_agree(text)


@PROPERTY_SETTINGS
@given(st.sampled_from(PREFIXES), st.text(alphabet=GRAMMAR_CHARS, max_size=60))
def test_prefixed_grammar_text_raises_only_demangle_error(prefix, rest):
    check_forms_agree(prefix + rest)


@PROPERTY_SETTINGS
@given(
    st.text(max_size=20),
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),
    st.text(max_size=20),
)
def test_lone_surrogates_raise_unicode_encode_error(before, surrogate, after):
    for include_hash in (False, True):
        with pytest.raises(UnicodeEncodeError):
            demangle("_R" + before + surrogate + after, include_hash=include_hash)


MUTATION = st.tuples(
    st.sampled_from(["insert", "delete", "replace", "duplicate", "truncate"]),
    st.integers(min_value=0, max_value=10_000),
    st.integers(min_value=0, max_value=10_000),
    st.sampled_from(list(GRAMMAR_CHARS) + ["\x00", " ", "\x7f", "é", "B_", "E", "K", "G_", "L0_"]),
)


def mutate(symbol, mutations):
    for kind, at, span, piece in mutations:
        at %= len(symbol) + 1
        if kind == "insert":
            symbol = symbol[:at] + piece + symbol[at:]
        elif kind == "delete":
            symbol = symbol[:at] + symbol[at + 1 + span % 4 :]
        elif kind == "replace":
            symbol = symbol[:at] + piece + symbol[at + 1 :]
        elif kind == "duplicate":
            symbol = symbol[:at] + symbol[at : at + 1 + span % 16] + symbol[at:]
        else:
            symbol = symbol[:at]
    return symbol


@PROPERTY_SETTINGS
@given(st.sampled_from(REAL), st.lists(MUTATION, min_size=1, max_size=4))
def test_mutated_real_symbols_raise_only_demangle_error(symbol, mutations):
    check_forms_agree(mutate(symbol, mutations))


@pytest.mark.parametrize("symbol", REAL)
def test_real_symbols_forms_differ_only_by_hidden_parts(symbol):
    alternate, plain = check_forms_agree(symbol)
    assert alternate[0] == "ok", alternate
    assert normalise_plain(symbol, plain[1]) == alternate[1]


# --- generated v0 symbols with their expected output -----------------------
#
# Each strategy draws a triple (mangled text, alternate output, plain output).

IDENTIFIER = st.from_regex(r"[a-z_][a-z0-9_]{0,7}", fullmatch=True)

SIGNED = "alsxni"
UNSIGNED = "htmyoj"


def mangle_identifier(name):
    separator = "_" if name[0] in "0123456789_" else ""
    return f"{len(name)}{separator}{name}"


@st.composite
def disambiguator(draw):
    """(mangled `s` tag or nothing, the value read_tagged_base62 gives)."""
    value = draw(st.one_of(st.just(0), st.integers(min_value=1, max_value=2**64 - 2)))
    return ("", 0) if value == 0 else ("s" + base62(value - 1), value)


@st.composite
def root_path(draw):
    name = draw(IDENTIFIER)
    tag, value = draw(disambiguator())
    plain = name if value == 0 else f"{name}[{value:x}]"
    return f"C{tag}{mangle_identifier(name)}", name, plain


def nested_path(parent):
    @st.composite
    def build(draw):
        mangled, alternate, plain = draw(parent)
        namespace = draw(st.sampled_from("vtC"))
        name = draw(st.one_of(st.just(""), IDENTIFIER))
        tag, value = draw(disambiguator())
        ident = mangle_identifier(name) if name else "0"
        if namespace == "C":
            shown = f"::{{closure{':' + name if name else ''}#{value}}}"
        else:
            shown = f"::{name}" if name else ""
        return f"N{namespace}{mangled}{tag}{ident}", alternate + shown, plain + shown

    return build()


def named_path():
    return st.recursive(root_path(), nested_path, max_leaves=3)


def integer_constant():
    @st.composite
    def build(draw):
        tag = draw(st.sampled_from(SIGNED + UNSIGNED))
        negative = tag in SIGNED and draw(st.booleans())
        run = draw(st.from_regex(r"[0-9a-f]{0,20}", fullmatch=True))
        significant = run.lstrip("0")
        number = str(int(significant or "0", 16)) if len(significant) <= 16 else "0x" + run
        sign = "-" if negative else ""
        text = sign + number
        return f"{tag}{'n' if negative else ''}{run}_", text, text + BASIC_TYPES[tag]

    return build()


def constant(as_argument):
    """Constants in value form, or in argument form (aggregates in braces)."""

    def aggregates(inner):
        @st.composite
        def build(draw):
            kind = draw(st.sampled_from("AT"))
            items = draw(st.lists(inner, max_size=3))
            alternate = ", ".join(item[1] for item in items)
            plain = ", ".join(item[2] for item in items)
            if kind == "A":
                alternate, plain = f"[{alternate}]", f"[{plain}]"
            else:
                comma = "," if len(items) == 1 else ""
                alternate, plain = f"({alternate}{comma})", f"({plain}{comma})"
            return kind + "".join(item[0] for item in items) + "E", alternate, plain

        return build()

    leaves = st.one_of(
        integer_constant(),
        st.sampled_from([("b0_", "false", "false"), ("b1_", "true", "true"), ("p", "_", "_")]),
    )
    value_form = st.recursive(leaves, aggregates, max_leaves=4)
    if not as_argument:
        return value_form
    return st.one_of(
        leaves,
        aggregates(value_form).map(lambda c: (c[0], "{" + c[1] + "}", "{" + c[2] + "}")),
    )


def types():
    def compound(inner):
        @st.composite
        def wrap(draw):
            kind = draw(st.sampled_from("RQPOSAT"))
            if kind == "T":
                items = draw(st.lists(inner, max_size=3))
                comma = "," if len(items) == 1 else ""
                return (
                    "T" + "".join(i[0] for i in items) + "E",
                    "(" + ", ".join(i[1] for i in items) + comma + ")",
                    "(" + ", ".join(i[2] for i in items) + comma + ")",
                )
            mangled, alternate, plain = draw(inner)
            if kind == "A":
                length = draw(constant(as_argument=False))
                return (
                    f"A{mangled}{length[0]}",
                    f"[{alternate}; {length[1]}]",
                    f"[{plain}; {length[2]}]",
                )
            if kind == "S":
                return f"S{mangled}", f"[{alternate}]", f"[{plain}]"
            lead = {"R": "&", "Q": "&mut ", "P": "*const ", "O": "*mut "}[kind]
            lifetime = draw(st.sampled_from(["", "L_"])) if kind in "RQ" else ""
            return f"{kind}{lifetime}{mangled}", lead + alternate, lead + plain

        return wrap()

    leaves = st.one_of(
        st.sampled_from(sorted(BASIC_TYPES.items())).map(lambda kv: (kv[0], kv[1], kv[1])),
        named_path(),
    )
    return st.recursive(leaves, compound, max_leaves=5)


def generic_argument():
    return st.one_of(
        types(),
        constant(as_argument=True).map(lambda c: ("K" + c[0], c[1], c[2])),
        st.just(("L_", "'_", "'_")),
    )


@st.composite
def v0_symbol(draw):
    mangled, alternate, plain = draw(named_path())
    if draw(st.booleans()):
        args = draw(st.lists(generic_argument(), max_size=3))
        mangled = "I" + mangled + "".join(a[0] for a in args) + "E"
        alternate += "::<" + ", ".join(a[1] for a in args) + ">"
        plain += "::<" + ", ".join(a[2] for a in args) + ">"
    prefix = draw(st.sampled_from(["_R", "R", "__R"]))
    return prefix + mangled, alternate, plain


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(v0_symbol())
def test_generated_v0_symbols(case):
    symbol, alternate, plain = case
    assume(len(alternate) < 10_000)
    assert demangle(symbol) == alternate
    assert demangle(symbol, include_hash=True) == plain
    assert normalise_plain(symbol, plain) == alternate
