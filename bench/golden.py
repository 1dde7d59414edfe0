#!/usr/bin/env python3
"""Records what the installed `tolvimer` answers for a large, fixed set of
inputs, so that a change meant only to make it faster can be checked to
leave every output byte and every error message as it was.

    python bench/golden.py --out before.jsonl      # before the change
    python bench/golden.py --out after.jsonl       # after reinstalling
    cmp before.jsonl after.jsonl

Inputs: the benchmark corpus, the real symbols of tests/data, the synthetic
worst cases, hand-picked edge cases, deterministic mutations of real symbols
(truncations, substituted characters, suffixes) and a set of call shapes for
the arguments. With --render-raw PATH it also records the raw core output
(error markers included) of the render_raw helper of tests/core.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import random
import subprocess
import sys
from pathlib import Path

import tolvimer

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import cases  # noqa: E402

# Characters that the grammars give a meaning to, for substitutions.
GRAMMAR_CHARS = "_0123456789abcdefhijlmnopstuvwxyzABCDEFGIKLMNOPQRSTUVWXYZ$.E"

EDGE_CASES = [
    "",
    "foo",
    "_ZNE",
    "_ZN16{invalid syntax}E",
    "_R",
    "R",
    "__R",
    "Ra",
    "_R3foo",
    "_ZN3fooE.llvm.0A1B2C3D",
    "_ZN3fooE.llvm.",
    "_ZN3fooE.llvm.abcd",
    "_ZN3fooE.llvm.x.llvm.1",
    "_ZN10a.llvm.123E",
    ".llvm.1234",
    "_ZN3fooE.cold",
    "_ZN3fooE.a~b",
    "_ZN3fooEx",
    "_ZN3fooE.a b",
    "_ZN3fooE.\u00e9",
    "_RNvC3foo3barC3baz",
    "_RNvC3foo3barx",
    "_RINvNtC3foo3bar3bazjE",
    "_ZN3foo17h0123456789abcdefE",
    "_ZN3a\x00bE",
    "_ZN4\u00e9\u00e9E",
    "_RNvC3f\u00f6o3bar",
    "_RNvB_3foo",
    "_RNvC3fooB_",
    "_RINvC1a1bKRe68656c6c6f_E",
    "_RINvC1a1bKc1f600_E",
    "_RINvC1a1bKe00_E",
    "_RNvCu7bcher_kva3foo",
    "_RNvC8u5_a_b_c3foo",
    "_RINvC1a1bKnffffffffffffffffff_E",
    "_RINvC1a1bFG0_EuE",
    "_RINvC1a1bFG2_L1_L2_EuE",
    "_RINvC1a1bDG1_NtC1a1bEL1_E",
    "_RINvC1a1bL0_E",
    "_RINvC1a1bL5_E",
]


def mutations(symbols, rng):
    out = []
    for symbol in symbols:
        n = len(symbol)
        for _ in range(2):
            out.append(symbol[: rng.randrange(n + 1)])
        for _ in range(3):
            i = rng.randrange(n)
            out.append(symbol[:i] + rng.choice(GRAMMAR_CHARS) + symbol[i + 1 :])
        i = rng.randrange(n)
        out.append(symbol[:i] + symbol[i + 1 :])
        out.append(
            symbol + rng.choice([".llvm.1234ABCD", ".llvm.12@3", ".cold", ".llvm.xyz", " x"])
        )
    return out


def load(path):
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def symbols():
    corpus = load(ROOT / "bench" / "data" / "corpus.txt")
    real = load(ROOT / "tests" / "data" / "real_legacy_symbols.txt")
    real += load(ROOT / "tests" / "data" / "real_v0_symbols.txt")
    worst = [c.symbol for c in cases.worst_cases()]
    worst += [cases.deep_generics(k) for k in (249, 250, 300)]
    worst += [cases.size_limit(k) for k in (10, 14, 15, 16)]
    worst += ["_RINvC1a1b" + "R" * k + "u" + "E" for k in (499, 500, 600)]
    worst += ["_RINvC1a1bT" + "B9_" * k + "E" for k in (1, 50)]
    rng = random.Random(20240611)
    sample = corpus[::7] + real
    return corpus + real + worst + EDGE_CASES + mutations(sample, rng)


def outcome(call):
    try:
        return ["ok", call()]
    except BaseException as error:  # noqa: BLE001 - every outcome is recorded
        return ["err", type(error).__name__, str(error)]


class StrSubclass(str):
    pass


def call_shapes():
    d = tolvimer.demangle
    s = "_ZN3foo17h0123456789abcdefE"
    shapes = {
        "positional": lambda: d(s),
        "keyword symbol": lambda: d(symbol=s),
        "include_hash True": lambda: d(s, include_hash=True),
        "include_hash False": lambda: d(s, include_hash=False),
        "both keywords": lambda: d(symbol=s, include_hash=True),
        "both keywords reversed": lambda: d(include_hash=True, symbol=s),
        "no arguments": lambda: d(),
        "two positional": lambda: d(s, True),
        "three positional": lambda: d(s, True, 1),
        "two positional and keyword": lambda: d(s, True, include_hash=True),
        "multiple symbol": lambda: d(s, symbol=s),
        "unexpected keyword": lambda: d(s, foo=1),
        "unexpected keyword only": lambda: d(foo=1),
        "case keyword": lambda: d(s, INCLUDE_HASH=True),
        "surrogate keyword": lambda: d(s, **{"a\ud800": 1}),
        "str subclass keyword": lambda: d(s, **{StrSubclass("include_hash"): True}),
        "include_hash 1": lambda: d(s, include_hash=1),
        "include_hash 0": lambda: d(s, include_hash=0),
        "include_hash None": lambda: d(s, include_hash=None),
        "include_hash str": lambda: d(s, include_hash="yes"),
        "bytes symbol": lambda: d(s.encode()),
        "None symbol": lambda: d(None),
        "int symbol": lambda: d(5),
        "bytes symbol bad hash": lambda: d(b"x", include_hash=3),
        "str subclass symbol": lambda: d(StrSubclass(s)),
        "str subclass symbol plain": lambda: d(StrSubclass(s), include_hash=True),
        "surrogate symbol": lambda: d("_ZN3f\ud800E"),
        "surrogate symbol bad hash": lambda: d("_ZN3f\ud800E", include_hash=2),
        "non-symbol keyword": lambda: d(symbol="foo"),
        "empty keywords": lambda: d(s, **{}),
        "args unpack": lambda: d(*[s]),
    }
    try:
        import numpy

        shapes["numpy True"] = lambda: d(s, include_hash=numpy.bool_(True))
        shapes["numpy False"] = lambda: d(s, include_hash=numpy.bool_(False))
    except ImportError:
        pass
    return [[name, outcome(call)] for name, call in shapes.items()]


def raw_outputs(render_raw, inputs):
    data = "".join(s.encode("utf-8", "surrogatepass").hex() + "\n" for s in inputs)
    return subprocess.run(
        [render_raw], input=data, capture_output=True, text=True, check=True
    ).stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, help="file to write (JSON lines)")
    parser.add_argument("--render-raw", help="path of the render_raw helper of tests/core")
    args = parser.parse_args()

    inputs = symbols()
    digest = hashlib.sha256()
    with open(args.out, "w", encoding="utf-8") as out:
        for symbol in inputs:
            line = json.dumps(
                [
                    symbol,
                    outcome(lambda: tolvimer.demangle(symbol)),
                    outcome(lambda: tolvimer.demangle(symbol, include_hash=True)),
                ]
            )
            out.write(line + "\n")
            digest.update(line.encode())
        for shape in call_shapes():
            line = json.dumps(shape)
            out.write(line + "\n")
            digest.update(line.encode())
        if args.render_raw:
            for symbol, raw in zip(inputs, raw_outputs(args.render_raw, inputs)):
                line = json.dumps(["raw", symbol, raw])
                out.write(line + "\n")
                digest.update(line.encode())
    print("%d inputs, sha256 %s" % (len(inputs), digest.hexdigest()))


if __name__ == "__main__":
    main()
