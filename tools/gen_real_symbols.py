#!/usr/bin/env python3
"""Regenerate the real Rust symbol data files from the compiler on this machine.

The Rust sources in tools/rust_samples/ are compiled with rustc and the
symbol names are listed with ``nm -P --no-demangle``.  Nothing here decodes a
symbol: names are kept exactly as nm prints them.

Outputs (paths relative to the repository root):

  tests/data/real_v0_symbols.txt      v0 names (``_R...``) defined by the samples
  tests/data/real_legacy_symbols.txt  legacy names (``_ZN...``) from the same samples
  bench/data/corpus.txt               thousands of names of both schemes: the
                                      standard library rlibs (v0) plus larger
                                      builds of the samples in both schemes

Usage:
  python3 tools/gen_real_symbols.py                 # everything
  python3 tools/gen_real_symbols.py --only tests    # the two tests/data files
  python3 tools/gen_real_symbols.py --only bench    # bench/data/corpus.txt

Requirements: rustc (stable; a nightly toolchain under rustup is optional and
only needed for tools/rust_samples/nightly_const_values.rs) and GNU nm.
Standard library only, Python 3.9+.
"""

import argparse
import hashlib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

REPO = Path(__file__).resolve().parent.parent
SAMPLES = REPO / "tools" / "rust_samples"

TESTS_V0 = REPO / "tests" / "data" / "real_v0_symbols.txt"
TESTS_LEGACY = REPO / "tests" / "data" / "real_legacy_symbols.txt"
CORPUS = REPO / "bench" / "data" / "corpus.txt"

# Samples that build with the stable compiler.  They feed both the tests files
# and the benchmark corpus.
STABLE_SAMPLES = [
    "generics",
    "closures",
    "dyn_and_fn_ptrs",
    "unicode_names",
    "shims_statics_async",
]
# Built only for the benchmark corpus: it instantiates so many standard library
# generics that its symbols would swamp the tests files.
BULK_SAMPLES = ["std_bulk"]
# Needs the nightly compiler (unstable const generic values, pattern types...).
NIGHTLY_SAMPLES = ["nightly_const_values"]

# A fixed crate metadata string keeps crate disambiguators (and so the names)
# stable from one run to the next with the same compiler.
METADATA = "tolvimer-samples"

# Benchmark corpus budget.
CORPUS_BUILT_V0 = 3000  # v0 names from the sample builds (on top of the rlibs)
CORPUS_LEGACY = 7000  # legacy names
CORPUS_MAX_BYTES = 3 * 1024 * 1024

# Names of the compiled demangler that ships inside the standard library are
# left out on purpose (and its rlib is never read).
EXCLUDED_SUBSTRINGS = ("demangle",)


def warn(msg: str) -> None:
    print(f"gen_real_symbols: warning: {msg}", file=sys.stderr)


def info(msg: str) -> None:
    print(f"gen_real_symbols: {msg}", file=sys.stderr)


def run(cmd: Sequence[str], cwd: Optional[Path] = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        list(cmd),
        cwd=str(cwd) if cwd else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


class Toolchain:
    """A way to invoke rustc (e.g. ``rustc +stable``) and facts about it."""

    def __init__(self, prefix: List[str]):
        self.prefix = prefix
        out = run(prefix + ["-vV"])
        if out.returncode != 0:
            raise RuntimeError(out.stderr.decode("utf-8", "replace"))
        fields = {}
        for line in out.stdout.decode("utf-8", "replace").splitlines():
            if ": " in line:
                key, value = line.split(": ", 1)
                fields[key.strip()] = value.strip()
        first = out.stdout.decode("utf-8", "replace").splitlines()[0]
        self.version = first.strip()
        self.host = fields.get("host", "")
        self.is_nightly = "nightly" in self.version or "dev" in fields.get("release", "")
        sysroot = run(prefix + ["--print", "sysroot"])
        self.sysroot = Path(sysroot.stdout.decode("utf-8", "replace").strip())

    def mangling_flags(self, scheme: str) -> List[str]:
        if scheme == "v0":
            return ["-C", "symbol-mangling-version=v0"]
        # Stable produces legacy names by default and refuses to be asked for
        # them explicitly; nightly defaults to v0 and needs the unstable flag.
        if self.is_nightly:
            return ["-Z", "unstable-options", "-C", "symbol-mangling-version=legacy"]
        return []

    def rlibs(self) -> List[Path]:
        libdir = self.sysroot / "lib" / "rustlib" / self.host / "lib"
        found = sorted(libdir.glob("*.rlib"))
        return [p for p in found if not any(s in p.name for s in EXCLUDED_SUBSTRINGS)]


def find_toolchain(candidates: Iterable[List[str]]) -> Optional[Toolchain]:
    for prefix in candidates:
        if shutil.which(prefix[0]) is None:
            continue
        try:
            return Toolchain(prefix)
        except (RuntimeError, OSError, IndexError):
            continue
    return None


def find_stable() -> Toolchain:
    tc = find_toolchain([["rustc", "+stable"], ["rustup", "run", "stable", "rustc"], ["rustc"]])
    if tc is None:
        sys.exit("gen_real_symbols: error: no working rustc found")
    return tc


def find_nightly() -> Optional[Toolchain]:
    tc = find_toolchain([["rustc", "+nightly"], ["rustup", "run", "nightly", "rustc"]])
    if tc is not None and not tc.is_nightly:
        tc = None
    return tc


def is_rust_symbol(name: str, scheme: str) -> bool:
    if any(s in name for s in EXCLUDED_SUBSTRINGS):
        return False
    if scheme == "v0":
        return name.startswith("_R")
    return name.startswith("_ZN")


def nm_symbols(path: Path, defined_only: bool, bfd_target: Optional[str] = None) -> List[str]:
    """Symbol names in an object, executable or archive, as nm prints them."""
    cmd = ["nm", "-P", "--no-demangle"]
    if bfd_target:
        cmd.append(f"--target={bfd_target}")
    cmd.append(str(path))
    out = run(cmd)
    names = []
    for raw in out.stdout.splitlines():
        line = raw.decode("utf-8", "surrogateescape")
        if not line or line.endswith(":"):  # archive member header
            continue
        cols = line.split(" ")
        if len(cols) < 2:
            continue
        name, kind = cols[0], cols[1]
        if defined_only and kind in ("U", "w", "v"):
            continue
        names.append(name)
    if out.returncode != 0 and not names:
        warn(f"nm failed on {path}: {out.stderr.decode('utf-8', 'replace').strip()}")
    return names


def compile_sample(
    tc: Toolchain,
    stem: str,
    scheme: str,
    outdir: Path,
    opt: str = "0",
    cgus: int = 1,
) -> Optional[Tuple[Path, Path]]:
    """Build an executable and (for single-CGU builds) an object file.

    Returns (executable, object) or None on failure.
    """
    outdir.mkdir(parents=True, exist_ok=True)
    emit = "obj,link" if cgus == 1 else "link"
    cmd = (
        tc.prefix
        + [
            "--edition",
            "2021",
            "--crate-type",
            "bin",
            "--crate-name",
            stem,
            "-C",
            f"metadata={METADATA}",
            "-C",
            f"opt-level={opt}",
            "-C",
            f"codegen-units={cgus}",
            "-C",
            "debuginfo=0",
            "--emit",
            emit,
            "--out-dir",
            str(outdir),
        ]
        + tc.mangling_flags(scheme)
        + [str(SAMPLES / f"{stem}.rs")]
    )
    out = run(cmd)
    if out.returncode != 0:
        warn(
            f"building {stem}.rs ({scheme}, {tc.version}) failed:\n"
            + out.stderr.decode("utf-8", "replace")
        )
        return None
    return outdir / stem, outdir / f"{stem}.o"


def mentions_crate(name: str, stem: str, scheme: str) -> bool:
    """Whether the sample's crate occurs in the name other than as a trailing
    instantiating-crate suffix (textual check on the length-prefixed name)."""
    if scheme == "legacy":
        return stem in name
    token = f"{len(stem)}{stem}"
    body = name[: -len(token)] if name.endswith(token) else name
    return token in body


def sample_symbols(tc: Toolchain, stem: str, scheme: str, workdir: Path) -> List[str]:
    built = compile_sample(tc, stem, scheme, workdir / f"{scheme}-{stem}")
    if built is None:
        return []
    _exe, obj = built
    names = [n for n in nm_symbols(obj, defined_only=True) if is_rust_symbol(n, scheme)]
    return sorted({n for n in names if mentions_crate(n, stem, scheme)})


def has_suffix(name: str, scheme: str) -> bool:
    """Whether nm printed text after the mangled name (``.llvm.<n>``, ``.0``...)."""
    if scheme == "legacy":
        return not name.endswith("E")
    return "." in name


def suffixed_symbols(
    tc: Toolchain, stems: List[str], scheme: str, workdir: Path, others: int = 12
) -> List[str]:
    """Suffixed names from optimised, multi-codegen-unit executables: all that
    mention a sample crate, plus a few more from the standard library."""
    ours: Set[str] = set()
    rest: Set[str] = set()
    for stem in stems:
        built = compile_sample(tc, stem, scheme, workdir / f"{scheme}-{stem}-O2", opt="2", cgus=16)
        if built is None:
            continue
        exe, _obj = built
        for n in nm_symbols(exe, defined_only=True):
            if not (is_rust_symbol(n, scheme) and has_suffix(n, scheme)):
                continue
            if any((s if scheme == "legacy" else f"{len(s)}{s}") in n for s in stems):
                ours.add(n)
            else:
                rest.add(n)
    return sorted(ours | set(pick(rest, others)))


def header(lines: List[str]) -> str:
    return "".join(f"# {line}\n" if line else "#\n" for line in lines)


def write_file(path: Path, head: str, sections: List[Tuple[str, List[str]]]) -> int:
    path.parent.mkdir(parents=True, exist_ok=True)
    total = 0
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(head)
        for title, names in sections:
            if not names:
                continue
            f.write("\n")
            if title:
                f.write(f"# {title}\n")
            for n in names:
                f.write(n + "\n")
            total += len(names)
    return total


def check_ascii(names: Iterable[str], what: str) -> None:
    odd = [n for n in names if not n.isascii()]
    if odd:
        warn(f"{len(odd)} non-ASCII names in {what}, kept as printed (e.g. {odd[0]!r})")


def gen_tests(stable: Toolchain, nightly: Optional[Toolchain], workdir: Path) -> None:
    plan: List[Tuple[Toolchain, str]] = [(stable, s) for s in STABLE_SAMPLES]
    if nightly is not None:
        plan += [(nightly, s) for s in NIGHTLY_SAMPLES]

    for scheme, path in (("v0", TESTS_V0), ("legacy", TESTS_LEGACY)):
        seen: Set[str] = set()
        sections: List[Tuple[str, List[str]]] = []
        for tc, stem in plan:
            names = [
                n for n in sample_symbols(tc, stem, scheme, workdir / "tests") if n not in seen
            ]
            if not names and tc is stable:
                sys.exit(f"gen_real_symbols: error: no {scheme} symbols from {stem}.rs")
            seen.update(names)
            sections.append((f"tools/rust_samples/{stem}.rs ({tc.version})", names))
        names = [
            n
            for n in suffixed_symbols(stable, STABLE_SAMPLES, scheme, workdir / "tests")
            if n not in seen
        ]
        seen.update(names)
        sections.append(
            (
                "names carrying a suffix, from -C opt-level=2 executables with 16 "
                f"codegen units of the stable samples ({stable.version})",
                names,
            )
        )
        check_ascii(seen, path.name)
        flag = "-C symbol-mangling-version=v0" if scheme == "v0" else "no mangling flag (legacy)"
        versions = [stable.version] + ([nightly.version] if nightly else [])
        head = header(
            [
                f"Real {scheme} Rust symbol names: the functions, statics and shims defined by",
                "tools/rust_samples/*.rs that name an item of the sample crate, listed with",
                "`nm -P --no-demangle` from `--emit=obj` builds (-C opt-level=0, one codegen",
                f"unit, {flag}); the last section holds names with a `.llvm.<n>` or `.<n>`",
                "suffix from optimised executables of the same samples.",
                "Compilers: " + "; ".join(versions) + ".",
                "Regenerate: python3 tools/gen_real_symbols.py --only tests",
                "One name per line, exactly as nm prints it; '#' lines and blank lines are",
                "comments.",
            ]
        )
        count = write_file(path, head, sections)
        info(f"wrote {count} names to {path.relative_to(REPO)}")


def stable_rank(name: str) -> str:
    return hashlib.sha1(name.encode("utf-8", "surrogateescape")).hexdigest()


def pick(names: Iterable[str], count: int) -> List[str]:
    """Deterministic sample: the names with the lowest SHA-1."""
    ordered = sorted(set(names), key=stable_rank)
    return ordered[:count]


def bfd_target_for(host: str) -> Optional[str]:
    # rlib members carry LLVM bitcode; nm reads their symbol tables only when
    # told which BFD target to assume.
    if host.startswith("x86_64-") and "linux" in host:
        return "elf64-x86-64"
    return None


def gen_bench(stable: Toolchain, nightly: Optional[Toolchain], workdir: Path) -> None:
    # v0 names from the standard library rlibs of every available toolchain.
    rlib_names: Set[str] = set()
    toolchains = [stable] + ([nightly] if nightly else [])
    for tc in toolchains:
        for rlib in tc.rlibs():
            for n in nm_symbols(rlib, defined_only=False, bfd_target=bfd_target_for(tc.host)):
                if is_rust_symbol(n, "v0"):
                    rlib_names.add(n)
    info(f"{len(rlib_names)} v0 names from standard library rlibs")

    # Executables of the samples in both schemes; they also carry the
    # standard library's monomorphised instances.  An optimised,
    # multi-codegen-unit build adds `.llvm.<hash>` suffixes.
    built: Dict[str, Set[str]] = {"v0": set(), "legacy": set()}
    builds: List[Tuple[Toolchain, str, str, int]] = []
    for stem in STABLE_SAMPLES + BULK_SAMPLES:
        builds.append((stable, stem, "0", 1))
    for stem in BULK_SAMPLES:
        builds.append((stable, stem, "2", 16))
    if nightly is not None:
        for stem in NIGHTLY_SAMPLES:
            builds.append((nightly, stem, "0", 1))
    for tc, stem, opt, cgus in builds:
        for scheme in ("v0", "legacy"):
            out = compile_sample(
                tc, stem, scheme, workdir / "bench" / f"{scheme}-{stem}-O{opt}", opt=opt, cgus=cgus
            )
            if out is None:
                if tc is stable:
                    sys.exit(f"gen_real_symbols: error: building {stem}.rs failed")
                continue
            exe, _obj = out
            for n in nm_symbols(exe, defined_only=True):
                if is_rust_symbol(n, scheme):
                    built[scheme].add(n)
    info(f"{len(built['v0'])} v0 and {len(built['legacy'])} legacy names from sample executables")

    extra_v0 = built["v0"] - rlib_names
    chosen_v0 = sorted(rlib_names) + pick(extra_v0, CORPUS_BUILT_V0)
    legacy = pick(built["legacy"], CORPUS_LEGACY)

    names = sorted(set(chosen_v0) | set(legacy))
    size = sum(len(n.encode("utf-8", "surrogateescape")) + 1 for n in names)
    while size > CORPUS_MAX_BYTES:
        # Thin out deterministically until the file fits.
        keep = set(pick(names, int(len(names) * 0.9)))
        names = [n for n in names if n in keep]
        size = sum(len(n.encode("utf-8", "surrogateescape")) + 1 for n in names)
    check_ascii(names, CORPUS.name)
    CORPUS.parent.mkdir(parents=True, exist_ok=True)
    with open(CORPUS, "w", encoding="utf-8", newline="\n", errors="surrogateescape") as f:
        for n in names:
            f.write(n + "\n")
    n_legacy = sum(1 for n in names if n.startswith("_ZN"))
    info(
        f"wrote {len(names)} names ({len(names) - n_legacy} v0, {n_legacy} legacy, "
        f"{size} bytes) to {CORPUS.relative_to(REPO)}"
    )


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--only",
        choices=("tests", "bench"),
        help="regenerate only the tests files or only the benchmark corpus",
    )
    parser.add_argument(
        "--keep-build",
        metavar="DIR",
        help="build in DIR and keep it (default: a temporary directory)",
    )
    args = parser.parse_args(argv)

    if shutil.which("nm") is None:
        sys.exit("gen_real_symbols: error: nm (GNU binutils) not found")
    stable = find_stable()
    nightly = find_nightly()
    info(f"stable: {stable.version}")
    if nightly is None:
        warn("no nightly toolchain: skipping " + ", ".join(f"{s}.rs" for s in NIGHTLY_SAMPLES))
    else:
        info(f"nightly: {nightly.version}")

    def generate(workdir: Path) -> None:
        if args.only in (None, "tests"):
            gen_tests(stable, nightly, workdir)
        if args.only in (None, "bench"):
            gen_bench(stable, nightly, workdir)

    if args.keep_build:
        workdir = Path(args.keep_build).resolve()
        workdir.mkdir(parents=True, exist_ok=True)
        generate(workdir)
    else:
        with tempfile.TemporaryDirectory(prefix="gen_real_symbols.") as tmp:
            generate(Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
