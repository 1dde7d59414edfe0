#!/usr/bin/env python3
"""Inputs for tools/compare_cores.py: real symbols, mutations of them, random
v0 symbols built from the grammar, deep back-reference structures, and
legacy names built from their pieces (escapes of every kind, dots, hashes,
lengths off by one, suffixes and trailing texts, now and then a name whose
rendering ends at the output size limit).

Everything is deterministic from a seed. The inputs come in chunks of
CHUNK_SIZE lines; chunk `i` depends only on (seed, i), so chunks can be made
in parallel and a run is reproducible whatever the number of jobs.

    python3 tools/gen_diff_inputs.py [--count N] [--seed S] [--out FILE]

Back-references: `B<n>` points at byte offset n of the text after the `_R`
prefix and must point before its own `B`. The grammar generator remembers
where it started each path, type and constant node, and refers back to a
node of the right kind (now and then to a node still open, which makes a
cycle, or to a random position).
"""

from __future__ import annotations

import argparse
import random
import re
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
# The hard shapes of bench/worst_case.py and the base-62 encoder.
sys.path.insert(0, str(ROOT / "bench"))

from cases import base62_number as base62  # noqa: E402
from cases import fanout, hop_chain_fanout, silent_chain  # noqa: E402

CHUNK_SIZE = 5000
MAX_NESTING = 500

BASIC_TYPES = "abcdefhijlmnostuvxyz"
SIGNED_INTS = "aslxni"
UNSIGNED_INTS = "htmyoj"
GRAMMAR_CHARS = b"CNMXYIBKLGFDEURQPOSTAWVpnbcesuvwhjlyx_0123456789azAZ.$"
NAMES = [
    "foo",
    "bar",
    "baz",
    "main",
    "new",
    "fmt",
    "Vec",
    "Option",
    "core",
    "alloc",
    "std",
    "_private",
    "0digit",
    "x",
    "a_b",
    "closure",
    "impl",
    "T",
    "into_iter",
    "drop_in_place",
]
PUNYCODE = [
    "u9bcher_kva",
    "u10mnchen_3ya",
    "u3kva",
    "u3_kva",
    "u4ab_c",
    "u9bcher_KVA",
    "u4ib9b",
    "u5un32g",
    "u2a_",
    "u0",
]
ABIS = ["KC", "K4rust", "K7Rust_C", "K13system_unwind", "K0", "K3a_b"]


# ---------------------------------------------------------------------------
# Real symbols


def real_symbols() -> List[bytes]:
    files = sorted((ROOT / "tests" / "data").glob("*.txt")) + [
        ROOT / "bench" / "data" / "corpus.txt"
    ]
    symbols = []
    for path in files:
        if not path.exists():
            continue
        for line in path.read_bytes().split(b"\n"):
            line = line.strip()
            if line and not line.startswith(b"#"):
                symbols.append(line)
    return symbols


# ---------------------------------------------------------------------------
# Known hard shapes


def known_shapes() -> List[bytes]:
    """Hand-made inputs that were slow or wrong in some build of the core."""

    shapes = [
        # for<'a> fn((...)): a tuple fan-out onto a chain of nested
        # components with empty names that ends in a path naming 'a.
        fanout(silent_chain(470, bottom="IC0L0_E"), 8, 6, opening="FG_", closing="Eu"),
        fanout(silent_chain(300, 5, bottom="IC0L0_E"), 8, 6, opening="FG_", closing="Eu"),
        # Fan-outs onto chains that write nothing.
        fanout(silent_chain(470), 16, 5),
        fanout(silent_chain(350, 5), 16, 5),
        # Fan-outs onto chains of back-references that end at the nesting
        # limit or at a malformed target.
        hop_chain_fanout(200, 8, 40, 3, None),
        hop_chain_fanout(160, 10, 16, 4, 5),
        # An implementation path read without being shown, with references.
        "_RXB_B0_IB0_E",
        # Generics nested at the nesting limit, and output at the size limit.
        "_RINvC1a1b" + "INtC1a1c" * 248 + "u" + "E" * 248 + "E",
        "_RINvC1a1b" + "INtC1a1c" * 249 + "u" + "E" * 249 + "E",
        # Many distinct positions first, then a fan-out.
        fanout(silent_chain(300), 16, 3, opening="l" * 700000),
    ]
    text = "INvC1a1b"
    previous = len(text)
    text += "TjjjjjjjjE"
    for _ in range(24):
        start = len(text)
        ref = "B" + base62(previous)
        text += "T" + ref + ref + "E"
        previous = start
    shapes.append("_R" + text + "E")
    out = [shape.encode() for shape in shapes]
    # A hostile core behind a dot suffix longer than 16 MiB.
    out.append(out[2] + b"." + b"x" * (17 << 20))
    return out


# ---------------------------------------------------------------------------
# Random v0 symbols from the grammar


class GrammarGen:
    """Builds one v0 text (after `_R`) node by node, remembering where each
    node of each kind starts so that back-references can point at them."""

    def __init__(
        self, rng: random.Random, budget: int = 400, max_depth: int = 30, tangle: bool = False
    ):
        self.rng = rng
        self.budget = budget
        self.max_depth = max_depth
        # A tangle: few nodes, mostly back-references (many of them to nodes
        # still open, which makes cycles) and implementation paths.
        self.tangle = tangle
        self.p_open = 0.3 if tangle else 0.05
        self.p_random = 0.4 if tangle else 0.08
        self.p_leaf_ref = 0.6 if tangle else 0.2

    def symbol(self, warm_up: bool = False) -> str:
        """A v0 symbol. With `warm_up` its path is an instantiation whose
        first argument makes the rendering visit some 10^5 nodes before
        the rest is read (the old core changes how it renders after 65,536)."""
        self.parts: List[str] = []
        self.pos = 0
        self.done = {"path": [], "type": [], "const": []}
        self.open: List[int] = []
        self.bound = 0
        self.depth = 0
        self.nodes = 0
        if warm_up:
            self.emit("IC3foo")
            self.emit(warm_up_args(self.rng, self.pos))
            self.generic_args()
            self.generic_args()
            self.emit("E")
        else:
            self.path()
        r = self.rng.random()
        if r < 0.1:
            self.path()  # instantiating crate
        text = "_R" + "".join(self.parts)
        r = self.rng.random()
        if r < 0.03:
            text += ".llvm.0123ABCD"
        elif r < 0.05:
            text += "." + self.rng.choice(["1", "cold", "llvm.X", "a.b"])
        return text

    # -- helpers
    def emit(self, s: str) -> None:
        self.parts.append(s)
        self.pos += len(s)

    def num(self, value: int) -> str:
        zeros = self.rng.choice((0,) * 12 + (1, 3, 40))
        return base62(value, zeros if value else 0)

    def small(self) -> int:
        return self.rng.choice((0, 0, 1, 1, 2, 3, 5, 17, 62, 63, 3843, 10**6))

    def leaf_now(self) -> bool:
        self.nodes += 1
        if self.depth >= self.max_depth or self.nodes > self.budget:
            return True
        return self.rng.random() < 0.15 + 0.05 * self.depth

    def identifier(self) -> str:
        r = self.rng.random()
        if r < 0.15:
            return "0"
        if r < 0.22:
            return self.rng.choice(PUNYCODE)
        if r < 0.25:
            name = self.rng.choice(["x" * 70, "", "a" * self.rng.randint(1, 9)])
            return f"{len(name)}{name}"
        name = self.rng.choice(NAMES)
        sep = "_" if name[0] in "0123456789_" or self.rng.random() < 0.05 else ""
        return f"{len(name)}{sep}{name}"

    def disambiguator(self) -> str:
        if self.rng.random() < 0.7:
            return ""
        return "s" + self.num(self.small())

    def backref(self, kind: str) -> Optional[str]:
        """A back-reference to an earlier node of `kind`, an open node (a
        cycle), or a random earlier position."""
        r = self.rng.random()
        candidates = self.done[kind]
        if kind == "type":
            candidates = candidates + self.done["path"]
        if r < self.p_open and self.open:
            target = self.rng.choice(self.open)
        elif r < self.p_random and self.pos > 0:
            target = self.rng.randrange(self.pos)
        elif candidates:
            target = self.rng.choice(candidates)
        else:
            return None
        if target >= self.pos:
            return None
        return "B" + self.num(target)

    def node(self, kind: str, body) -> None:
        start = self.pos
        self.open.append(start)
        self.depth += 1
        body()
        self.depth -= 1
        self.open.pop()
        self.done[kind].append(start)

    # -- paths
    def path(self) -> None:
        self.node("path", self._path)

    def _path(self) -> None:
        rng = self.rng
        if self.leaf_now():
            if rng.random() < self.p_leaf_ref:
                ref = self.backref("path")
                if ref:
                    self.emit(ref)
                    return
            self.emit("C" + self.disambiguator() + self.identifier())
            return
        r = rng.random()
        if self.tangle:
            # Fewer plain components, more implementation paths and references.
            r = rng.choice((0.0, 0.4, 0.55, 0.55, 0.65, 0.65, 0.72, 0.8, 0.8, 0.8))
        if r < 0.35:
            ns = rng.choice("vvvvttCCS" + "aZ")
            self.emit("N" + ns)
            self.path()
            self.emit(self.disambiguator() + self.identifier())
        elif r < 0.5:
            self.emit("I")
            self.path()
            self.generic_args()
            self.emit("E")
        elif r < 0.6:
            self.emit("M" + self.disambiguator())
            self.path()
            self.type()
        elif r < 0.7:
            self.emit("X" + self.disambiguator())
            self.path()
            self.type()
            self.path()
        elif r < 0.75:
            self.emit("Y")
            self.type()
            self.path()
        elif r < 0.9:
            ref = self.backref("path")
            self.emit(ref if ref else "C" + self.identifier())
        else:
            self.emit("C" + self.disambiguator() + self.identifier())

    def generic_args(self) -> None:
        for _ in range(self.rng.choice((0, 1, 1, 2, 3, 5))):
            self.generic_arg()

    def generic_arg(self) -> None:
        r = self.rng.random()
        if r < 0.12:
            self.emit("L" + self.lifetime_index())
        elif r < 0.3:
            self.emit("K")
            self.const(self.rng.choice("hjlpbceAT"))
        else:
            self.type()

    def lifetime_index(self) -> str:
        r = self.rng.random()
        if r < 0.3 or self.bound == 0:
            value = 0 if r < 0.8 else self.rng.randint(1, 3)
        else:
            value = self.rng.randint(1, self.bound)
        return self.num(value)

    # -- types
    def type(self) -> None:
        self.node("type", self._type)

    def _type(self) -> None:
        rng = self.rng
        if rng.random() < 0.01:
            self.emit("w")
        if self.leaf_now():
            r = rng.random()
            if r < max(0.25, self.p_leaf_ref):
                ref = self.backref("type")
                if ref:
                    self.emit(ref)
                    return
            self.emit(rng.choice(BASIC_TYPES))
            return
        r = rng.random()
        if r < 0.08:
            self.emit("A")
            self.type()
            self.const("j")
        elif r < 0.15:
            self.emit("S")
            self.type()
        elif r < 0.3:
            self.emit("T")
            for _ in range(rng.choice((0, 1, 2, 2, 3, 4))):
                self.type()
            self.emit("E")
        elif r < 0.4:
            self.emit(rng.choice("RQ"))
            if rng.random() < 0.5:
                self.emit("L" + self.lifetime_index())
            self.type()
        elif r < 0.45:
            self.emit(rng.choice("PO"))
            self.type()
        elif r < 0.55:
            self.emit("F")
            self.binder(self.fn_sig)
        elif r < 0.62:
            self.emit("D")
            self.binder(self.dyn_bounds)
            self.emit("L" + self.lifetime_index())
        elif r < 0.64:
            self.emit("W")
            self.type()
            self.pattern()
        elif r < 0.8:
            ref = self.backref("type")
            self.emit(ref if ref else rng.choice(BASIC_TYPES))
        else:
            self.path()

    def binder(self, inner) -> None:
        count = self.rng.choice((0, 0, 1, 1, 2, 3, 30))
        if count:
            self.emit("G" + self.num(count - 1))
        self.bound += count
        inner()
        self.bound -= count

    def fn_sig(self) -> None:
        rng = self.rng
        if rng.random() < 0.3:
            self.emit("U")
        if rng.random() < 0.3:
            self.emit(rng.choice(ABIS))
        for _ in range(rng.choice((0, 1, 2, 3))):
            self.type()
        self.emit("E")
        if rng.random() < 0.5:
            self.emit("u")
        else:
            self.type()

    def dyn_bounds(self) -> None:
        rng = self.rng
        for _ in range(rng.choice((0, 1, 1, 2))):
            r = rng.random()
            if r < 0.3:
                self.emit("I")
                self.path()
                self.generic_args()
                self.emit("E")
            elif r < 0.4:
                ref = self.backref("path")
                if ref:
                    self.emit(ref)
                else:
                    self.path()
            else:
                self.path()
            for _ in range(rng.choice((0, 0, 1, 2))):
                self.emit("p" + self.identifier())
                if rng.random() < 0.2:
                    self.emit("K")
                    self.const("j")
                else:
                    self.type()
        self.emit("E")

    def pattern(self) -> None:
        r = self.rng.random()
        if r < 0.3:
            self.emit("N")
        elif r < 0.7:
            self.emit("R")
            self.const("j")
            self.const("j")
        else:
            self.emit("O")
            for _ in range(self.rng.choice((1, 2, 3))):
                self.pattern()
            self.emit("E")

    # -- constants
    def hex_run(self, max_bytes: int = 8) -> str:
        zeros = "0" * self.rng.choice((0, 0, 0, 0, 1, 2, 17, 600))
        digits = "".join(
            self.rng.choice("0123456789abcdef") for _ in range(self.rng.randint(0, max_bytes * 2))
        )
        return zeros + digits.lstrip("0") if self.rng.random() < 0.8 else zeros + digits

    def const(self, hint: Optional[str] = None) -> None:
        self.node("const", lambda: self._const(hint))

    def _const(self, hint: Optional[str]) -> None:
        rng = self.rng
        leaf = self.leaf_now()
        tag = hint if hint and rng.random() < 0.7 else rng.choice("pahlnjbceRQATVBBB")
        if leaf and tag in "RQATVB":
            tag = rng.choice("hjlpbB")
        if tag == "p":
            self.emit("p")
        elif tag in SIGNED_INTS + UNSIGNED_INTS:
            neg = "n" if tag in SIGNED_INTS and rng.random() < 0.3 else ""
            self.emit(tag + neg + self.hex_run() + "_")
        elif tag == "b":
            self.emit("b" + rng.choice(("0", "1", "2", "00001", "")) + "_")
        elif tag == "c":
            self.emit(
                "c" + rng.choice(("41", "e9", "1f600", "d800", "110000", "0", "27", "5c")) + "_"
            )
        elif tag == "e":
            self.emit("e" + rng.choice(("", "616263", "c3a9", "ff", "0a22", "f09f9880")) + "_")
        elif tag in "RQ":
            self.emit(tag)
            if rng.random() < 0.4:
                self.emit("e" + rng.choice(("", "616263", "c3")) + "_")
            else:
                self.const()
        elif tag in "AT":
            self.emit(tag)
            for _ in range(rng.choice((0, 1, 2, 3))):
                self.const()
            self.emit("E")
        elif tag == "V":
            self.emit("V")
            self.path()
            r = rng.random()
            if r < 0.3:
                self.emit("U")
            elif r < 0.65:
                self.emit("T")
                for _ in range(rng.choice((0, 1, 2))):
                    self.const()
                self.emit("E")
            else:
                self.emit("S")
                for _ in range(rng.choice((0, 1, 2))):
                    self.emit(self.disambiguator() + self.identifier())
                    self.const()
                self.emit("E")
        else:  # B
            ref = self.backref("const")
            self.emit(ref if ref else "p")


# ---------------------------------------------------------------------------
# Deep back-reference structures


def warm_up_args(rng: random.Random, start: int) -> str:
    """Generic arguments, written at `start`, whose rendering visits about
    10^5 nodes and writes a few kilobytes: a chain of components with empty
    names and tuples that refer twice to the argument before."""
    depth = rng.choice((36, 40, 60))
    levels = 11
    text = "Nv" * depth + "C0" + "0" * depth
    target = start
    for _ in range(levels):
        position = start + len(text)
        ref = "B" + base62(target)
        text += "T" + ref + ref + "E"
        target = position
    return text


class Builder:
    """A v0 text being written, with the offset of its end."""

    def __init__(self, head: str = ""):
        self.text = head

    @property
    def pos(self) -> int:
        return len(self.text)

    def add(self, s: str) -> int:
        start = len(self.text)
        self.text += s
        return start


class DeepGen:
    """Fan-outs, chains and cycles of back-references over leaves that are
    silent, deep, erroneous, lifetime-dependent or implementation paths."""

    def __init__(self, rng: random.Random):
        self.rng = rng

    def z(self) -> int:
        """Leading zeros for a number, usually none."""
        return self.rng.choice((0,) * 20 + (1, 2, 5))

    def ref(self, target: int) -> str:
        return "B" + base62(target, self.z() if target else 0)

    def silent_chain(self, depth: int, digits: int, bottom: str = "C0", ns: str = "v") -> str:
        dis = "s" + "z" * digits + "_" if digits else ""
        if self.rng.random() < 0.1:
            dis = "s" + "0" * digits + "1_"
        return ("N" + ns) * depth + bottom + (dis + "0") * depth

    def leaf(self, b: Builder, budget_depth: int, bound: int) -> int:
        """Writes a leaf (a type) and returns where it starts."""
        rng = self.rng
        depth = max(1, budget_depth + rng.choice((-20, -5, -3, -2, -1, 0, 0, 1, 2, 3, 10)))
        digits = rng.choice((0, 0, 0, 1, 3, 5, 8))
        kind = rng.random()
        if kind < 0.25:
            return b.add(self.silent_chain(depth, digits))
        if kind < 0.4:
            # A chain ending in a path that names a bound lifetime.
            index = rng.randint(1, max(1, bound)) if rng.random() < 0.9 else bound + 1
            bottom = "IC0L" + base62(index) + "E"
            return b.add(self.silent_chain(depth, digits, bottom=bottom))
        if kind < 0.5:
            # An implementation path (read without being shown) over a chain.
            inner = self.silent_chain(depth, digits)
            if rng.random() < 0.5:
                return b.add("M" + inner + rng.choice(("l", "u", "C0", "RL0_l")))
            return b.add("X" + inner + rng.choice(("l", "C0")) + rng.choice(("C0", "C3foo")))
        if kind < 0.6:
            # Hop chain: nested components whose parents are back-references
            # to the previous link, starting at a root, a malformed target
            # or itself.
            hops = max(1, depth // rng.choice((1, 2, 3)))
            dis = "s" + "z" * digits + "_" if digits else ""
            r = rng.random()
            if r < 0.5:
                previous = b.add("C0")
            elif r < 0.75:
                previous = rng.randrange(max(1, b.pos))
            else:
                previous = b.pos
            for _ in range(hops):
                position = b.pos
                if previous >= position:
                    previous = max(0, position - 1)
                b.add("Nv" + self.ref(previous) + dis + "0")
                previous = position
            return previous
        if kind < 0.7:
            # Nested generics near the nesting limit.
            levels = max(1, depth // 2)
            return b.add("INtC1a1c" * levels + rng.choice(BASIC_TYPES) + "E" * levels)
        if kind < 0.78:
            # A constant with many leading zeros, or a deep constant.
            if rng.random() < 0.5:
                return b.add("Ah" + "h" + "0" * rng.choice((10, 600, 5000)) + "1_")
            levels = max(1, depth // 2)
            return b.add("Ah" + "A" * levels + "h1_" + "E" * levels)
        if kind < 0.86:
            # A binder with lifetimes used inside.
            n = rng.choice((1, 2, 3, 27))
            inner = "RL" + base62(rng.randint(1, n)) + "l"
            return b.add("FG" + base62(n - 1) + inner + "Eu")
        if kind < 0.93:
            # A dyn trait with a lifetime.
            return b.add("DG_" + self.silent_chain(min(depth, 60), digits) + "EL0_")
        # A plain short type.
        return b.add(rng.choice(("l", "C3foo", "NvC3foo3bar", "RL_l", "INtC1a1bjE")))

    def shape(self, widths, levels) -> Tuple[int, int]:
        """A width and a number of levels for a fan-out. Most fan-outs stay
        below a few thousand leaves, which keeps a run short; a few are left
        to explode up to the output or work limits."""
        width = self.rng.choice(widths)
        count = self.rng.choice(levels)
        r = self.rng.random()
        cap = 64 if r < 0.6 else 256 if r < 0.95 else 2048 if r < 0.995 else 1 << 60
        while count > 1 and width**count > cap:
            count -= 1
        return width, count

    def fan_out(self, b: Builder, target: int, width: int, levels: int, style: str) -> int:
        """`levels` levels of aggregates of `width` references each to the
        level below; returns where the last level starts."""
        rng = self.rng
        for _ in range(levels):
            position = b.pos
            refs = "".join(
                self.ref(target) if rng.random() > 0.05 else "S" + self.ref(target)
                for _ in range(width)
            )
            if style == "tuple":
                b.add("T" + refs + "E")
            elif style == "generic":
                b.add("INtC1a1c" + refs + "E")
            elif style == "impl":
                b.add("MC0T" + refs + "E")
            elif style == "fn":
                b.add("FG_" + refs + "Eu")
            elif style == "array":
                b.add("A" + "T" + refs + "E" + "j1_")
            else:
                b.add(rng.choice(("T", "INtC1a1c")) + refs + "E")
            target = position
        return target

    TYPE_CONTEXTS = (
        ("S", ""),
        ("RL_", ""),
        ("Q", ""),
        ("P", ""),
        ("O", ""),
        ("T", "E"),
        ("Tl", "hE"),
        ("A", "j1_"),
        ("FG_", "Eu"),
        ("FG0_", "Eu"),
        ("F", "Eu"),
        ("FGm_", "Eu"),
        ("INtC1a1c", "E"),
        ("MC0", ""),
        ("XC0", "C3foo"),
        ("Y", "C3foo"),
        ("DG_IC3foo", "EEL_"),
        ("wS", ""),
    )

    def in_contexts(self, b: Builder, target: int) -> str:
        """A type that refers to `target` from inside a random stack of
        contexts: nested components over the reference and implementation
        paths (read without being shown) when the target is a path, then
        types around it that open levels and bind lifetimes."""
        rng = self.rng
        t = self.ref(target)
        if b.text[target] in "CNMXYIB" and rng.random() < 0.6:
            for _ in range(rng.choice((0, 0, 1, 2, 5))):
                t = "Nv" + t + rng.choice(("0", "s_0", "3baz", "Cs0_0"))
            r = rng.random()
            if r < 0.3:
                t = "M" + t + rng.choice(("l", "C0", "RL1_l"))
            elif r < 0.55:
                t = "X" + t + "l" + rng.choice(("C0", "C3foo", t))
            elif r < 0.7:
                t = "Y" + "l" + t
            elif r < 0.8:
                t = "I" + t + rng.choice(("lE", "L0_E", "E"))
        for _ in range(rng.choice((0, 1, 1, 2, 3, 5, 10, 40))):
            opening, closing = rng.choice(self.TYPE_CONTEXTS)
            t = opening + t + closing
        return t

    def contexts(self, b: Builder, bound: int) -> None:
        """Leaves near the nesting limit, each referred to from several
        contexts that see it at different nestings, in different passes
        (shown, or inside an implementation path that is only read) and
        under different binders."""
        rng = self.rng
        leaves = []
        for _ in range(rng.choice((1, 1, 2, 3))):
            depth = MAX_NESTING - rng.randint(0, 60)
            start = self.leaf(b, depth, bound)
            leaves.append(start)
            # Sometimes the middle of a chain of nested components.
            k = rng.randrange(1, 200)
            if (
                b.text[start : start + 2 * k].count("N") == k
                and b.text[start + 2 * k : start + 2 * k + 1] == "N"
            ):
                leaves.append(start + 2 * k)
        for _ in range(rng.randint(2, 12)):
            b.add(self.in_contexts(b, rng.choice(leaves)))
        if rng.random() < 0.3:
            last = b.pos
            b.add(self.in_contexts(b, rng.choice(leaves)))
            self.fan_out(
                b, last, *self.shape((2, 3, 8), (2, 4, 8)), rng.choice(("tuple", "impl", "mixed"))
            )

    def const_fan_out(self, b: Builder) -> None:
        """Constant generic arguments: a leaf constant, then tuples or
        arrays of constant back-references to the level below."""
        rng = self.rng
        depth = MAX_NESTING - rng.randint(0, 40)
        b.add("K")
        r = rng.random()
        if r < 0.3:
            leaf = b.add(
                "V" + self.silent_chain(depth, rng.choice((0, 2))) + rng.choice(("U", "TE", "SE"))
            )
        elif r < 0.45:
            leaf = b.add("j" + "0" * rng.choice((1, 100, 3000)) + "1_")
        elif r < 0.6:
            leaf = b.add("VC0T" + "p" * rng.choice((1, 8)) + "E")
        elif r < 0.75:
            levels = max(1, depth // 2)
            leaf = b.add("A" * levels + "h1_" + "E" * levels)
        elif r < 0.9:
            leaf = b.add("R" * depth + "e616263_")
        else:
            leaf = b.add("V" + self.silent_chain(depth // 2, 0, bottom="IC0L1_E") + "U")
        width, levels = self.shape((2, 3, 8, 40), (2, 4, 8, 16))
        target = leaf
        for _ in range(levels):
            b.add("K")
            position = b.add(
                rng.choice("TA") + "".join(self.ref(target) for _ in range(width)) + "E"
            )
            target = position

    def symbol(self) -> str:
        rng = self.rng
        shape = rng.random()
        head = rng.choice(("INvC3foo3bar", "INvC3foo3bar", "INtC1a1b", "INvC0"))
        if rng.random() < 0.002:
            n = rng.choice((70000, 70000, 300000))
            head = f"INvC{n}_" + "a" * n + "3bar"
        b = Builder(head)
        if rng.random() < 0.12:
            b.add(warm_up_args(rng, b.pos))
        bound = 0
        closers = ""
        wrap = rng.random()
        if wrap < 0.3:
            # Everything inside a function pointer with a binder: the
            # arguments of for<'a, ...> fn(...).
            n = rng.choice((1, 1, 2, 5))
            b.add("FG" + base62(n - 1))
            bound = n
            closers = "Eu"
        elif wrap < 0.4:
            # The generic arguments of a trait bound of dyn for<'a> ...
            n = rng.choice((1, 2))
            b.add("DG" + base62(n - 1) + "IC3foo")
            bound = n
            closers = "EEL_"
        elif wrap < 0.5:
            # The tuple of an inherent or trait implementation path.
            if rng.random() < 0.5:
                b.add("MC0T")
                closers = "E"
            else:
                b.add("XC0T")
                closers = "EC3foo"
        if shape < 0.3:
            self.contexts(b, bound)
        elif shape < 0.65:
            # A fan-out over a leaf, sized so that the leaf sits near the
            # nesting limit when seen from the top.
            width, levels = self.shape((2, 2, 3, 4, 8, 16, 40), (1, 2, 3, 4, 5, 6, 8, 12, 16))
            per_level = 3 if rng.random() < 0.8 else 4
            depth = MAX_NESTING - 1 - per_level * levels - 4
            leaf = self.leaf(b, depth, bound)
            style = rng.choice(("tuple", "tuple", "generic", "impl", "fn", "array", "mixed"))
            top = self.fan_out(b, leaf, width, levels, style)
            if rng.random() < 0.3:
                # Refer into the middle of the structure a few more times.
                for _ in range(rng.randint(1, 5)):
                    b.add(self.ref(rng.randrange(len(head), max(len(head) + 1, top + 1))))
        elif shape < 0.75:
            # Chains of back-references to back-references.
            first = b.add(rng.choice(("l", "C3foo", self.silent_chain(rng.randint(1, 200), 2))))
            previous = first
            for _ in range(rng.choice((1, 10, 100, 240, 249, 250, 260))):
                position = b.add(self.ref(previous))
                previous = (
                    position if rng.random() < 0.9 else rng.randrange(len(head), position + 1)
                )
            if rng.random() < 0.5:
                self.fan_out(b, previous, *self.shape((2, 4, 8), (4, 8, 12)), "tuple")
        elif shape < 0.8:
            self.const_fan_out(b)
        elif shape < 0.87:
            # Self-references and cycles.
            r = rng.random()
            start = b.pos
            if r < 0.3:
                b.add("NvB" + base62(start + rng.choice((0, 0, 1))) + "3baz")
            elif r < 0.6:
                b.add("T" + "l" + self.ref(start) + "E")
            else:
                b.add("IC0" + self.ref(start) * rng.choice((1, 2, 8)) + "E")
            if rng.random() < 0.5:
                self.fan_out(b, start, *self.shape((2, 8), (2, 6)), "tuple")
        else:
            # Two different leaves seen through one fan-out at two nestings.
            d = MAX_NESTING - 30
            l1 = self.leaf(b, d, bound)
            l2 = self.leaf(b, d - rng.choice((0, 2, 3)), bound)
            levels = self.shape((3,), (3, 6, 10))[1]
            t1, t2 = l1, l2
            for _ in range(levels):
                position = b.pos
                b.add("T" + self.ref(t1) + "S" + self.ref(t2) + self.ref(t1) + "E")
                t1, t2 = position, t1
        b.add(closers + "E")
        text = "_R" + b.text
        r = rng.random()
        if r < 0.00001:
            # A dot suffix that makes the text longer than 16 MiB behind a
            # hostile core.
            text += "." + "x" * (17 << 20)
        elif r < 0.0001:
            text += "." + "x" * (1 << 20)
        return text


# ---------------------------------------------------------------------------
# Mutations

BACKREF = re.compile(rb"B[0-9a-zA-Z]*_")


def prefix_length(s: bytes) -> int:
    for prefix in (b"__R", b"_R", b"R"):
        if s.startswith(prefix):
            return len(prefix)
    return 0


def mutate(rng: random.Random, s: bytes) -> bytes:
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        s = mutate_once(rng, s)
    return s.replace(b"\n", b"")


def random_byte(rng: random.Random) -> bytes:
    r = rng.random()
    if r < 0.85:
        return bytes([rng.choice(GRAMMAR_CHARS)])
    if r < 0.95:
        return bytes([rng.randrange(0x21, 0x7F)])
    return bytes([rng.choice((0, 9, 13, 0x80, 0xC3, 0xFF))])


def mutate_once(rng: random.Random, s: bytes) -> bytes:
    n = len(s)
    if n == 0:
        return random_byte(rng)
    op = rng.random()
    i = rng.randrange(n)
    if op < 0.1:
        return s[: rng.randrange(1, n + 1)]
    if op < 0.25:
        return s[:i] + random_byte(rng) + s[i + 1 :]
    if op < 0.35:
        return s[:i] + b"".join(random_byte(rng) for _ in range(rng.choice((1, 1, 2, 3)))) + s[i:]
    if op < 0.45:
        j = min(n, i + rng.choice((1, 1, 2, 4, 10)))
        return s[:i] + s[j:]
    if op < 0.55:
        j = min(n, i + rng.randint(1, 40))
        k = rng.randrange(n + 1)
        span = s[i:j] * rng.choice((1, 1, 2, 5))
        return s[:k] + span + s[k:]
    if op < 0.62:
        a, b2 = sorted((rng.randrange(n + 1), rng.randrange(n + 1)))
        c, d = sorted((rng.randrange(n + 1), rng.randrange(n + 1)))
        if b2 <= c:
            return s[:a] + s[c:d] + s[b2:c] + s[a:b2] + s[d:]
        return s
    if op < 0.68:
        # Grow or shrink a decimal length.
        digits = [m for m in re.finditer(rb"[0-9]+", s) if m.end() - m.start() <= 18]
        if digits:
            m = rng.choice(digits)
            value = int(m.group()) + rng.choice((-1, 1, -3, 5, 100))
            return s[: m.start()] + str(max(0, value)).encode() + s[m.end() :]
        return s
    # Rewrite back-references to point at random earlier positions.
    base = prefix_length(s)
    refs = [m for m in BACKREF.finditer(s) if m.start() >= base]
    if not refs:
        k = rng.randrange(base, n + 1) if base <= n else n
        target = rng.randrange(max(1, k - base))
        return s[:k] + b"B" + base62(target).encode() + s[k:]
    chosen = refs if rng.random() < 0.2 else [rng.choice(refs)]
    out = s
    for m in reversed(chosen):
        own = m.start() - base
        if own <= 0:
            continue
        r = rng.random()
        if r < 0.1:
            target = own  # not before its own position
        elif r < 0.15:
            target = own + rng.randint(1, 5)
        else:
            target = rng.randrange(own)
        zeros = rng.choice((0,) * 10 + (1, 3))
        out = (
            out[: m.start()]
            + b"B"
            + base62(target, zeros if target else 0).encode()
            + out[m.end() :]
        )
    return out


# ---------------------------------------------------------------------------
# Legacy symbols

LEGACY_NAMED = ["$SP$", "$BP$", "$RF$", "$LT$", "$GT$", "$LP$", "$RP$", "$C$"]
LEGACY_BAD = ["$$", "$C", "$LT", "$lt$", "$XY$", "$u$", "$CC$", "$SPX$", "$", "$u20", "$U20$"]
LEGACY_TRAILING = [
    "",
    "",
    "",
    ".llvm.0123ABCDEF",
    ".llvm.9@8",
    ".llvm.",
    ".llvm.abc",
    ".llvm.12.llvm.34",
    ".cold",
    ".1234",
    ". x",
    ".\x7f",
    ".llvm.1E",
]


class LegacyGen:
    """Legacy names: elements of identifiers, `..` and `.`, named escapes,
    `u` escapes of every size (printable, control, surrogate, past the
    Unicode range, with leading zeros, upper-case digits), escapes that are
    not understood or not closed, `_$` heads, non-ASCII bytes, long plain
    runs, a hash element or something like one, lengths off by one, then
    an `.llvm.` suffix or trailing text."""

    def __init__(self, rng: random.Random):
        self.rng = rng

    def u_escape(self) -> str:
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            value = rng.randrange(0x20, 0x7F)
        elif r < 0.45:
            value = rng.randrange(0x80, 0x800)
        elif r < 0.6:
            value = rng.randrange(0x800, 0x10000)
        elif r < 0.7:
            value = rng.randrange(0x10000, 0x110000)
        elif r < 0.8:
            value = rng.choice((0, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xD800, 0xDFFF, 0x10FFFF))
        else:
            value = rng.choice((0x110000, 0xFFFFFFFF, 1 << 40))
        digits = format(value, "x")
        if rng.random() < 0.15:
            digits = "0" * rng.randint(1, 6) + digits
        if rng.random() < 0.05:
            digits = digits.upper()
        return "$u" + digits + "$"

    def piece(self) -> str:
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            return rng.choice(NAMES)
        if r < 0.4:
            return "x" * rng.randint(1, 40)
        if r < 0.5:
            return ".."
        if r < 0.55:
            return "." * rng.randint(1, 4)
        if r < 0.72:
            return rng.choice(LEGACY_NAMED)
        if r < 0.85:
            return self.u_escape()
        if r < 0.92:
            return rng.choice(LEGACY_BAD)
        if r < 0.96:
            return rng.choice(("_", "$", "0", "E", "h"))
        return rng.choice(("\u00e9", "\u4e2d", "\x80"))

    def element(self) -> bytes:
        rng = self.rng
        text = "".join(self.piece() for _ in range(rng.choice((1, 1, 2, 3, 5, 9))))
        if rng.random() < 0.1:
            text = "_" + text
        return text.encode("utf-8", "surrogatepass")

    def hash_element(self) -> bytes:
        rng = self.rng
        digits = "".join(rng.choice("0123456789abcdef") for _ in range(16))
        r = rng.random()
        if r < 0.1:
            digits = digits.upper()
        elif r < 0.2:
            digits = digits[: rng.randrange(16)]
        elif r < 0.3:
            i = rng.randrange(16)
            digits = digits[:i] + rng.choice("gxz$.") + digits[i + 1 :]
        return ("h" + digits).encode()

    def symbol(self) -> bytes:
        rng = self.rng
        elements = [self.element() for _ in range(rng.choice((1, 2, 3, 4, 6, 12)))]
        if rng.random() < 0.6:
            elements.append(self.hash_element())
        out = rng.choice((b"_ZN", b"_ZN", b"ZN", b"__ZN"))
        for element in elements:
            length = len(element)
            if rng.random() < 0.03:
                length += rng.choice((-1, 1))
            out += str(max(0, length)).encode() + element
        out += b"E" + rng.choice(LEGACY_TRAILING).encode()
        return out

    def near_limit(self) -> bytes:
        """Names whose rendering ends around the output size limit (1,000,000
        bytes): many elements of letters and `..` (which render as long as
        they are written), so that the one that crosses the limit, if any,
        falls at varying places, exactly at the limit now and then."""
        rng = self.rng
        width = rng.randint(1, 60)
        text = "".join(rng.choice(("a", "b", "..")) for _ in range(width))[:width]
        if text.endswith("."):
            text = text[:-1] + "z"
        element = text.encode()
        step = len(element) + 2  # each element after the first adds "::" and its text
        count = (1_000_000 + 2) // step + rng.choice((-1, 0, 0, 1))
        out = b"_ZN" + (str(len(element)).encode() + element) * count
        if rng.random() < 0.5:
            # A last element that brings the rendering to exactly the limit.
            rendered = count * step - 2
            filler = 1_000_000 - rendered - 2 + rng.choice((0, 0, 1))
            if filler > 0:
                out += str(filler).encode() + b"y" * filler
        return out + b"17h0123456789abcdefE" + rng.choice(LEGACY_TRAILING).encode()


# ---------------------------------------------------------------------------
# Chunks


def chunk_rng(seed: int, index: int) -> random.Random:
    return random.Random(seed * 1_000_003 + index)


SOURCES = (
    "real",
    "mutated real",
    "grammar",
    "mutated grammar",
    "deep",
    "mutated deep",
    "tangle",
    "mutated tangle",
    "known",
    "mutated known",
    "legacy",
    "mutated legacy",
    "given",
)  # the last one: lines of a file given to compare_cores.py


def generated_input(rng: random.Random, real: List[bytes]) -> Tuple[int, bytes]:
    """(index into SOURCES, input)."""
    r = rng.random()
    if r < 0.08:
        gen = LegacyGen(rng)
        if rng.random() < 0.0005:
            return 10, gen.near_limit()
        return (10, gen.symbol()) if rng.random() < 0.6 else (11, mutate(rng, gen.symbol()))
    r = rng.random()
    if r < 0.22:
        return 1, mutate(rng, rng.choice(real))
    if r < 0.37:
        return 2, GrammarGen(rng, budget=rng.choice((20, 60, 200))).symbol(
            rng.random() < 0.1
        ).encode()
    if r < 0.45:
        return 3, mutate(rng, GrammarGen(rng, budget=rng.choice((20, 60))).symbol().encode())
    if r < 0.55:
        return 6, GrammarGen(rng, budget=rng.choice((5, 10, 20, 40)), tangle=True).symbol(
            rng.random() < 0.3
        ).encode()
    if r < 0.6:
        return 7, mutate(
            rng, GrammarGen(rng, budget=rng.choice((5, 10, 20)), tangle=True).symbol().encode()
        )
    if r < 0.9:
        return 4, DeepGen(rng).symbol().encode()
    return 5, mutate(rng, DeepGen(rng).symbol().encode())


def chunk_count(count: int) -> int:
    return (count + CHUNK_SIZE - 1) // CHUNK_SIZE


_KNOWN: Optional[List[bytes]] = None


def make_chunk(seed: int, index: int, count: int, real: List[bytes]) -> List[Tuple[int, bytes]]:
    """Lines [index * CHUNK_SIZE, ...) of the input, each with its source:
    the real symbols first, then the known hard shapes, then generated
    inputs."""
    global _KNOWN
    if _KNOWN is None:
        _KNOWN = known_shapes()
    begin = index * CHUNK_SIZE
    end = min(count, begin + CHUNK_SIZE)
    rng = chunk_rng(seed, index)
    lines = []
    for k in range(begin, end):
        if k < len(real):
            lines.append((0, real[k]))
        elif k < len(real) + len(_KNOWN):
            lines.append((8, _KNOWN[k - len(real)]))
        elif rng.random() < 0.00002:
            lines.append((9, mutate(rng, rng.choice(_KNOWN[:-1]))))
        else:
            lines.append(generated_input(rng, real))
    return lines


def all_inputs(count: int, seed: int) -> Iterator[bytes]:
    real = real_symbols()
    for index in range(chunk_count(count)):
        for _, line in make_chunk(seed, index, count, real):
            yield line


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    out = open(args.out, "wb") if args.out else sys.stdout.buffer
    for line in all_inputs(args.count, args.seed):
        out.write(line + b"\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
