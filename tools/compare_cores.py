#!/usr/bin/env python3
"""Compares two revisions of the demangler core, output for output.

    python3 -m tools.compare_cores OLD NEW [--inputs N] [--seed S] [--jobs J]

(from the repository's root, as the other Python tools).

OLD and NEW are git revisions (or directories holding a source tree, such
as this checkout: `.`). Each is extracted with `git archive`, its core built
with CMake (Release) and linked with tools/compare_driver.cpp, which runs
recognize_symbol and render_symbol (both forms) over a file of inputs. The
inputs are deterministic from the seed: every real symbol of tests/data and
bench/data/corpus.txt, a fixed set of inputs at the nesting and size limits,
then mutations of the real symbols and generated symbols that reach the
hard parts: back-reference fan-outs and chains, punycode, constants, binders,
outputs that end at the size limit, legacy escapes. Both drivers run over
each chunk of inputs on one worker, one after the other; the outcome
(symbol or not, error markers) and both forms must be the same bytes. A
revision with the front door also runs every input through it and marks
any input where it disagrees with the two steps, so that a fault of the
front door shows as a difference too.

Prints the differences (the first --show in full, cut around the first
differing byte), the counts by outcome and source, and the time each core
took by source. Exits 1 when anything differs. Builds are kept under --work
for the next run. 10^6 inputs take under 2 minutes with 4 jobs (the
two builds aside).
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

from tests.support.v0_text import BASIC_TYPES, base62, tuple_fan_out

ROOT = Path(__file__).resolve().parent.parent

CHUNK = 10_000
LIMIT = 1_000_000  # the core's output size limit, in bytes
SUFFIXES = ["", "", "", "", ".llvm.0123ABCD", ".cold", ".llvm.x", ".1", " x"]


# ---------------------------------------------------------------------------
# Inputs


def real_symbols() -> list[bytes]:
    paths = sorted((ROOT / "tests" / "data").glob("real_*_symbols.txt"))
    lines = [
        s.strip()
        for p in paths + [ROOT / "bench/data/corpus.txt"]
        for s in p.read_bytes().split(b"\n")
    ]
    return [s for s in lines if s and not s.startswith(b"#")]


def edge_cases() -> list[bytes]:
    """Inputs at the limits: legacy names whose rendering ends a few bytes
    either side of the size limit in either form (the plain form adds 19
    bytes of hash), generics and references nested to either side of the
    nesting limit, back-reference chains as long."""
    out = []
    elements = (b"100" + b"x" * 100) * 9803  # 999,904 bytes rendered
    for d in (-22, -21, -20, -19, -18, -2, -1, 0, 1, 2):
        filler = 94 + d
        out.append(b"_ZN" + elements + b"%d" % filler + b"y" * filler + b"17h0123456789abcdefE")
    for k in (247, 248, 249, 250):
        out.append(b"_RINvC1a1b" + b"INtC1a1c" * k + b"u" + b"E" * k + b"E")
    for k in (497, 498, 499, 500, 501):
        out.append(b"_RINvC1a1b" + b"R" * k + b"uE")
    for k in (245, 248, 249, 250, 251):
        out.append(
            b"_RINvC1a1b" + backref_chain(random.Random(k), "INvC1a1b", k, "l", 0).encode() + b"E"
        )
    return out


def ident(rng: random.Random) -> str:
    r = rng.random()
    if r < 0.25:  # punycode: valid, malformed or overflowing
        body = rng.choice(["bcher_kva", "mnchen_3ya", "3kva", "ab_c", "ib9b", "5un32g", "a_", ""])
        if rng.random() < 0.5:
            body = "".join(rng.choice("abcxyz0189_") for _ in range(rng.randint(1, 12)))
        return f"u{len(body)}{'_' if body[:1].isdigit() or body[:1] == '_' else ''}{body}"
    name = rng.choice(["foo", "bar", "x", "_x", "0a", "", "a" * rng.randint(1, 90)])
    return f"{len(name)}{'_' if name[:1].isdigit() or name[:1] == '_' else ''}{name}"


def leaf(rng: random.Random) -> str:
    """A short type, path or lifetime-bound type."""
    return rng.choice(
        [
            rng.choice(list(BASIC_TYPES)),
            "C" + ident(rng),
            "NtC3foo" + ident(rng),
            "RL0_l",
            "IC0L" + base62(rng.randint(0, 3)) + "E",
            "Nv" * (d := rng.choice((1, 100, 240, 260))) + "C0" + "0" * d,
        ]
    )


def constant(rng: random.Random, text: str, depth: int = 0) -> str:
    """A constant (after its K): integers of any width and sign with leading
    zeros, bools, chars, strings, placeholders, composites, references."""
    r = rng.random()
    if r < 0.4:
        digits = "0" * rng.choice((0, 0, 1, 600)) + "".join(
            rng.choice("0123456789abcdef") for _ in range(rng.choice((0, 1, 2, 16, 32, 33, 40)))
        )
        return rng.choice("hjlpmtyoasxnia") + ("n" if rng.random() < 0.2 else "") + digits + "_"
    if r < 0.5:
        return "b" + rng.choice(("0", "1", "2", "")) + "_"
    if r < 0.6:
        value = rng.choice(
            (0x27, 0x5C, 0xA, 0xD800, 0x110000, rng.randrange(0x300), rng.randrange(0x10FFFF))
        )
        return "c" + format(value, "x") + "_"
    if r < 0.7:
        string = rng.choice(("", "abc", "é", "\n\"'", "\x7f\u200b", "😀", "\ud800"))
        raw = string.encode("utf-8", "surrogatepass")[: rng.choice((99, 99, 1))].hex()
        return "e" + raw + "_"
    if r < 0.75 and len(text) > 2:
        return "B" + base62(rng.randrange(len(text)))
    if depth > 3:
        return "p"
    parts = [constant(rng, text, depth + 1) for _ in range(rng.choice((0, 1, 2, 3)))]
    kind = rng.choice("RQATV")
    if kind in "RQ":
        return kind + (parts[0] if parts else "p")
    if kind in "AT":
        return kind + "".join(parts) + "E"
    fields = rng.choice(
        ("U", "T" + "".join(parts) + "E", "S" + "".join(ident(rng) + p for p in parts) + "E")
    )
    return "VNtC3foo" + ident(rng) + fields


def backref_chain(rng: random.Random, text: str, links: int, first: str, strays: float) -> str:
    """`first` (a type), then `links` back-references each to the one before
    (with probability `strays` to itself or past it instead)."""
    previous = len(text)
    out = first
    for _ in range(links):
        position = len(text) + len(out)
        target = previous if rng.random() >= strays else position + rng.choice((0, 0, 3))
        out += "B" + base62(target)
        previous = position
    return out


def generic_arg(rng: random.Random, text: str) -> str:
    """One generic argument of foo::bar::<...>, written after `text`."""
    r = rng.random()
    if r < 0.3:  # a fan-out of back-references over a leaf
        width, levels = rng.choice(
            ((2, rng.randint(1, 22)), (3, rng.randint(1, 14)), (8, rng.randint(1, 7)))
        )
        return tuple_fan_out(text + leaf(rng), len(text), width, levels)[len(text) :]
    if r < 0.4:  # a doubling that ends around the size limit, at any byte
        name = "a" * rng.randint(1, 90)
        levels = max(1, (LIMIT // (len(name) + 9)).bit_length() + rng.choice((-1, 0, 0, 1)))
        return tuple_fan_out(text + f"NtC3foo{len(name)}{name}", len(text), 2, levels)[len(text) :]
    if r < 0.5:
        links = rng.choice((1, 2, 10, 100, 248, 249, 250, 300))
        return backref_chain(rng, text, links, leaf(rng), rng.choice((0, 0.01)))
    if r < 0.65:
        return "K" + constant(rng, text)
    if r < 0.75:  # binders and the lifetimes they bind, in and out of range
        bound = rng.choice((1, 2, 3, 30))
        uses = "".join(
            "RL" + base62(rng.randint(0, bound + 1)) + "l" for _ in range(rng.randint(0, 3))
        )
        return rng.choice(
            ("FG" + base62(bound - 1) + uses + "Eu", "DG" + base62(bound - 1) + "NtC3foo3BarEL0_")
        )
    if r < 0.85:
        return "INtC1a1c" * (k := rng.randint(1, 250)) + leaf(rng) + "E" * k
    return leaf(rng)


def generated_v0(rng: random.Random) -> str:
    text = "INvC3foo3bar"
    for _ in range(rng.choice((1, 1, 2, 3))):
        text += generic_arg(rng, text)
    return "_R" + text + "E" + rng.choice(SUFFIXES)


LEGACY_PIECES = ["foo", "x" * 40, "..", ".", "$SP$", "$BP$", "$RF$", "$LT$", "$GT$", "$LP$", "$RP$",
                 "$C$", "$u20$", "$u7e$", "$u1f600$", "$u3b1$", "_", "E", "h", "{{closure}}"]  # fmt: skip
LEGACY_FAULTS = ["$ud800$", "$u110000$", "$u$", "$u20", "$$", "$C", "$XY$", "$", "\u00e9", "\x7f"]


def generated_legacy(rng: random.Random) -> str:
    """A legacy name of escapes of every kind, now and then one that is not
    understood, with or without a hash, with a length off by one."""

    def piece() -> str:
        return rng.choice(LEGACY_FAULTS if rng.random() < 0.03 else LEGACY_PIECES)

    out = rng.choice(("_ZN", "_ZN", "ZN", "__ZN"))
    elements = [
        "".join(piece() for _ in range(rng.randint(1, 6))) for _ in range(rng.randint(1, 8))
    ]
    if rng.random() < 0.6:
        elements.append(
            "h" + "".join(rng.choice("0123456789abcdef") for _ in range(rng.choice((16, 16, 15))))
        )
    for element in elements:
        length = len(element.encode()) + (rng.choice((-1, 1)) if rng.random() < 0.03 else 0)
        out += f"{length}{element}"
    return out + "E" + rng.choice(SUFFIXES)


GRAMMAR = b"_0123456789abcdefhijlmnopstuvwxyzABCDEFGIKLMNOPQRSTUVWXYZ$.E"
BACKREF = re.compile(rb"B[0-9a-zA-Z]*_")


def mutate(rng: random.Random, s: bytes) -> bytes:
    """One to three edits: a cut, a changed, added or removed byte, a
    repeated span, a decimal length off by a little, a back-reference that
    points elsewhere (before itself, at itself or past it)."""
    for _ in range(rng.choice((1, 1, 2, 3))):
        n = len(s)
        i = rng.randrange(n + 1)
        op = rng.randrange(7)
        byte = bytes([rng.choice(GRAMMAR) if rng.random() < 0.9 else rng.randrange(1, 256)])
        if op == 0:
            s = s[:i]
        elif op == 1:
            s = s[:i] + byte + s[i + 1 :]
        elif op == 2:
            s = s[:i] + byte + s[i:]
        elif op == 3:
            s = s[:i] + s[i + rng.choice((1, 2, 5)) :]
        elif op == 4:
            s = s[:i] + s[i : i + rng.randint(1, 30)] * rng.choice((2, 3)) + s[i:]
        elif op == 5 and (lengths := list(re.finditer(rb"[0-9]+", s))):
            m = rng.choice(lengths)
            s = (
                s[: m.start()]
                + b"%d" % max(0, int(m.group()) + rng.choice((-1, 1, 2)))
                + s[m.end() :]
            )
        elif op == 6 and (refs := [m for m in BACKREF.finditer(s) if m.start() > 2]):
            m = rng.choice(refs)
            own = m.start() - 2
            target = rng.choice((rng.randrange(own), rng.randrange(own), own, own + 1))
            s = s[: m.start()] + b"B" + base62(target).encode() + s[m.end() :]
    return s.replace(b"\n", b"")


SOURCES = ["real", "edge", "mutated real", "v0", "mutated v0", "legacy", "mutated legacy"]


@functools.lru_cache(maxsize=None)
def fixed_inputs() -> tuple[list[bytes], list[bytes]]:
    """The real symbols, and those followed by the edge cases."""
    real = real_symbols()
    return real, real + edge_cases()


def chunk_inputs(seed: int, index: int, count: int):
    """Lines [index * CHUNK, ...) of the inputs with their sources: the real
    symbols and the edge cases first, then generated ones; a chunk depends
    only on the seed and its index."""
    real, fixed = fixed_inputs()
    rng = random.Random(f"{seed}:{index}")
    out = []
    for k in range(index * CHUNK, min(count, (index + 1) * CHUNK)):
        if k < len(fixed):
            out.append((0 if k < len(real) else 1, fixed[k]))
            continue
        r = rng.random()
        if r < 0.4:
            out.append((2, mutate(rng, rng.choice(real))))
        elif r < 0.6:
            out.append((3, generated_v0(rng).encode()))
        elif r < 0.8:
            out.append((4, mutate(rng, generated_v0(rng).encode())))
        elif r < 0.9:
            out.append((5, generated_legacy(rng).encode()))
        else:
            out.append((6, mutate(rng, generated_legacy(rng).encode())))
    return out


# ---------------------------------------------------------------------------
# Builds


def run(cmd, **kw) -> bytes:
    result = subprocess.run(cmd, capture_output=True, **kw)
    if result.returncode != 0:
        sys.stderr.buffer.write(result.stdout + result.stderr)
        raise SystemExit(f"failed: {' '.join(map(str, cmd))}")
    return result.stdout


def build(revision: str, work: Path) -> Path:
    """The driver linked with the core of `revision`, built once per commit
    (a directory is built again each time, incrementally)."""
    if Path(revision).is_dir():
        source = Path(revision).resolve()
        key = "dir-" + hashlib.sha1(str(source).encode()).hexdigest()[:10]
    else:
        sha = (
            run(["git", "-C", str(ROOT), "rev-parse", "--verify", revision + "^{commit}"])
            .decode()
            .strip()
        )
        key = sha[:12]
        source = work / f"src-{key}"
        if not (source / "CMakeLists.txt").exists():
            shutil.rmtree(source, ignore_errors=True)
            source.mkdir(parents=True)
            archive = subprocess.run(
                ["git", "-C", str(ROOT), "archive", sha], capture_output=True, check=True
            )
            run(["tar", "-x", "-C", str(source)], input=archive.stdout)
    out = work / f"build-{key}"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", str(source), "-B", str(out), *generator, "-DCMAKE_BUILD_TYPE=Release"])
    run(["cmake", "--build", str(out), "--target", "tolvimer_demangle", "--parallel", "4"])
    library = next(out.rglob("libtolvimer_demangle.a"))
    cache = (out / "CMakeCache.txt").read_text()
    compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
    driver = out / "compare_driver"
    run([compiler, "-O2", "-std=c++17", "-I", str(source / "demangle" / "include"),
         str(ROOT / "tools" / "compare_driver.cpp"), str(library), "-o", str(driver)])  # fmt: skip
    return driver


# ---------------------------------------------------------------------------
# Comparison


def compare_chunk(args, drivers: tuple[Path, Path], index: int) -> dict:
    inputs = chunk_inputs(args.seed, index, args.inputs)
    with tempfile.NamedTemporaryFile(dir=args.work, suffix=".txt") as file:
        file.write(b"".join(text + b"\n" for _, text in inputs))
        file.flush()
        old, new = (run([str(d), file.name], timeout=3600).splitlines() for d in drivers)
    assert len(old) == len(new) == len(inputs), "a driver skipped inputs"
    result = {"outcomes": Counter(), "time": defaultdict(lambda: [0, 0]), "differ": []}
    for (source, text), a, b in zip(inputs, old, new):
        a, b = a.split(), b.split()
        result["time"][SOURCES[source]][0] += int(a[3])
        result["time"][SOURCES[source]][1] += int(b[3])
        result["outcomes"][(SOURCES[source], a[0].decode())] += 1
        if a[:3] != b[:3]:
            result["differ"].append((SOURCES[source], text, a[0].decode(), b[0].decode()))
    result["time"] = dict(result["time"])
    return result


def full_outputs(driver: Path, text: bytes, work: Path):
    with tempfile.NamedTemporaryFile(dir=work) as file:
        file.write(text + b"\n")
        file.flush()
        out = run([str(driver), "--full", file.name])
    head, _, rest = out.partition(b"\n")
    outcome, alternate, plain = head.split()
    return (
        outcome.decode(),
        rest[: int(alternate)],
        rest[int(alternate) : int(alternate) + int(plain)],
    )


def excerpt(data: bytes, at: int, width: int = 100) -> str:
    start = max(0, at - width // 2)
    return f"[{len(data)} bytes] ...{data[start : start + width]!r}..."


def show(source: str, text: bytes, drivers, work: Path) -> None:
    print(f"\n--- {source}: {excerpt(text, 0, 300)}")
    old, new = (full_outputs(d, text, work) for d in drivers)
    print(f"    outcome: old {old[0]}, new {new[0]}")
    for form, a, b in (("alternate", old[1], new[1]), ("plain", old[2], new[2])):
        if a != b:
            at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            print(
                f"    {form} differs at byte {at}:\n      old {excerpt(a, at)}\n      new {excerpt(b, at)}"
            )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old", help="git revision or source directory")
    parser.add_argument("new", help="git revision or source directory")
    parser.add_argument("--inputs", type=int, default=1_000_000, help="number of inputs")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--show", type=int, default=10, help="differences shown in full")
    parser.add_argument(
        "--work", type=Path, default=Path(tempfile.gettempdir()) / "tolvimer-compare"
    )
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)

    drivers = (build(args.old, args.work), build(args.new, args.work))
    began = time.monotonic()
    outcomes, times, differ = Counter(), defaultdict(lambda: [0, 0]), []
    with ProcessPoolExecutor(args.jobs) as pool:
        chunks = range((args.inputs + CHUNK - 1) // CHUNK)
        for result in pool.map(functools.partial(compare_chunk, args, drivers), chunks):
            outcomes.update(result["outcomes"])
            for source, (a, b) in result["time"].items():
                times[source][0] += a
                times[source][1] += b
            differ += result["differ"]
    print(f"{args.old} against {args.new}: {args.inputs} inputs (seed {args.seed}) "
          f"in {time.monotonic() - began:.0f} s with {args.jobs} jobs")  # fmt: skip
    print("\noutcome of the old core by source (- not a symbol; I, R, S markers; ! not complete):")
    for source in SOURCES:
        row = sorted((o, n) for (s, o), n in outcomes.items() if s == source)
        if row:
            print(f"  {source:15} " + "  ".join(f"{o} {n}" for o, n in row))
    print("\ntime of recognition and both renderings (old, new, new/old):")
    for source in SOURCES:
        if source in times:
            a, b = times[source]
            print(f"  {source:15} {a / 1e9:8.2f} s {b / 1e9:8.2f} s  {b / max(a, 1):.3f}")
    for source, text, _, _ in differ[: args.show]:
        show(source, text, drivers, args.work)
    changes = Counter((source, old, new) for source, _, old, new in differ)
    if changes:
        print("\noutcomes of the inputs that differ (source: old -> new, count):")
        for (source, old, new), count in sorted(changes.items()):
            print(f"  {source:15} {old} -> {new}: {count}")
    print(f"\n{len(differ)} of {args.inputs} inputs differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
