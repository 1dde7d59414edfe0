"""The module recognises and renders a symbol in one pass where the core's
two steps (recognition with its validation pass, then rendering) read a v0
name twice. For every text both must come to the same outcome: the same
str, or the same DemangleError. The two steps are observed through the raw
renderer of tests/core, which prints what they write, markers included."""

import random
from pathlib import Path

import pytest

from tests.support.v0_text import tuple_fan_out
from tolvimer import DemangleError, demangle

DATA = Path(__file__).resolve().parents[1] / "data"
MARKERS = (
    ("{invalid syntax}", "invalid syntax"),
    ("{recursion limit reached}", "recursion limit reached"),
    ("{size limit reached}", "size limit reached"),
)
# Characters that the grammars give a meaning to, for mutations.
GRAMMAR = "_0123456789abcdefhijlmnopstuvwxyzABCDEFGIKLMNOPQRSTUVWXYZ$.E"


def real_symbols():
    symbols = []
    for name in ("real_v0_symbols.txt", "real_legacy_symbols.txt"):
        lines = (DATA / name).read_text(encoding="ascii").splitlines()
        symbols += [line for line in lines if line and not line.startswith("#")]
    return symbols


def mutated(symbols, rng, per_symbol):
    out = []
    for symbol in symbols:
        for _ in range(per_symbol):
            chars = list(symbol)
            for _ in range(rng.randrange(1, 4)):
                i = rng.randrange(len(chars) + 1)
                kind = rng.randrange(4)
                if kind == 0 and i < len(chars):
                    chars[i] = rng.choice(GRAMMAR)
                elif kind == 1 and i < len(chars):
                    del chars[i]
                elif kind == 2:
                    chars.insert(i, rng.choice(GRAMMAR))
                else:
                    # A back-reference, often pointing at a place where no
                    # node of the expected kind starts.
                    chars[i:i] = "B" + rng.choice(GRAMMAR[1:11] + "_") + "_"
            out.append("".join(chars))
        out.append(symbol[: rng.randrange(len(symbol) + 1)])
        out.append(symbol + rng.choice([".llvm.0A1B", ".cold", ".llvm.x", " x"]))
    return out


def doubling_tuples(levels):
    """Tuples of two back-references to the previous tuple: the output
    doubles with every level and reaches the size limit at about 15."""
    head = "INvC1a1b"
    return "_R" + tuple_fan_out(head + "TjjjjjjjjE", len(head), 2, levels) + "E"


def expected(symbol, raw_pair, include_hash):
    if raw_pair is None:
        return ("error", "not a valid Rust mangled symbol: " + symbol)
    output = raw_pair[1 if include_hash else 0]
    for marker, stem in MARKERS:
        if marker in output:
            return ("error", stem + " while demangling: " + symbol)
    return ("ok", output)


def actual(symbol, include_hash):
    try:
        return ("ok", demangle(symbol, include_hash=include_hash))
    except DemangleError as error:
        return ("error", str(error))


def test_one_pass_agrees_with_the_two_steps(raw):
    rng = random.Random(20261214)
    real = real_symbols()
    symbols = real + mutated(real, rng, per_symbol=12)
    symbols += [doubling_tuples(levels) for levels in (3, 12, 14, 15, 16, 20)]
    symbols += ["_RINvC1a1b" + "R" * depth + "u" + "E" for depth in (498, 499, 500, 501)]
    symbols += ["_RINvC1a1bL5_E", "_RINvC1a1bL1_E", "_RNvC3foo3barC3baz", "_RNvC3foo3barCx"]
    raw_outputs = raw.render_many(symbols)
    differences = []
    outcomes = set()
    for symbol, raw_pair in zip(symbols, raw_outputs):
        for include_hash in (False, True):
            want = expected(symbol, raw_pair, include_hash)
            got = actual(symbol, include_hash)
            outcomes.add(want[0] if want[0] == "ok" else want[1].split(" while ")[0].split(":")[0])
            if got != want:
                differences.append(
                    "%r (include_hash=%s): %r != %r" % (symbol, include_hash, got, want)
                )
    assert not differences, "\n".join(differences[:20])
    # The inputs reach every outcome, so that each path of the one pass ran.
    assert outcomes == {
        "ok",
        "not a valid Rust mangled symbol",
        "invalid syntax",
        "recursion limit reached",
        "size limit reached",
    }


@pytest.mark.parametrize("levels", [14, 15, 16])
def test_size_limit_outputs_carry_the_marker_once(raw, levels):
    # Around the size limit the one pass keeps its rendering and validates
    # afterwards; the raw output shows where the rendering was cut.
    symbol = doubling_tuples(levels)
    alternate, plain = raw.render(symbol)
    assert alternate.count("{size limit reached}") <= 1
    assert actual(symbol, False) == expected(symbol, (alternate, plain), False)
