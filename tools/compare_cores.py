#!/usr/bin/env python3
"""Compares two builds of the demangler core over about a million symbols.

The old core is built from a git revision, the new one from a source tree
(by default the checkout this script lives in). Both are linked with the
batch driver tools/core_batch.cpp, which runs recognize_symbol,
render_symbol (both forms) and demangle_in_one_pass over every input line
and prints a digest of each output. The inputs (tools/gen_diff_inputs.py,
deterministic from --seed) are the real symbols of tests/data and
bench/data/corpus.txt, a dozen known hard shapes, then mutations of them,
random v0 symbols from the grammar, tangles of back-references and
implementation paths, and deep back-reference structures. A default run
(10^6 inputs) takes about 4 to 7 minutes on 8 cores, depending on the load.

    python3 tools/compare_cores.py                      # d55aeca against this checkout
    python3 tools/compare_cores.py --count 100000 --jobs 8 --report /tmp/report.txt
    python3 tools/compare_cores.py --new-rev d55aeca    # a revision against itself: 0 differences
    python3 tools/compare_cores.py --new-rev d55aeca \\
        --old-define TOLVIMER_MEMO_ACTIVATION_VISITS=0u \\
        --new-define TOLVIMER_MEMO_ACTIVATION_VISITS=4294967295u
    python3 tools/compare_cores.py --referee-define TOLVIMER_MEMO_ACTIVATION_VISITS=4294967295u
                                  # which differences are faults of the old memo?
    python3 tools/compare_cores.py --save-differences /tmp/diff.txt   # keep what differs,
    python3 tools/compare_cores.py --inputs /tmp/diff.txt --verify 1000  # and compare it again later

Each input is classified as
  identical        same recognition, same bytes in both forms, same one-pass results;
  budget           the new output holds "{size limit reached}" where the old one
                   did not (listed with the time the old core took);
  budget, both cut both outputs hold the marker but differ (the new one stopped
                   earlier);
  (for up to --verify budget cases per chunk the full outputs are compared:
   when the new text before its marker is not a prefix of the old output,
   the input counts as another difference instead)
  other difference anything else: the first --show of them are printed in full
                   (outputs cut around the first differing byte);
  other, the referee agrees with new
                   with a referee (a third build, by default the old revision
                   with --referee-define, e.g. its memo switched off), another
                   difference where the referee renders exactly what the new
                   core renders: a fault of the old build;
  timeout          one core took longer than --timeout seconds on it.
A one-pass call that disagrees with recognize_symbol + render_symbol is counted
for each core on its own.

Builds go to --work (default /tmp/tolvimer-compare-cores), one directory per
source and set of definitions, and are reused while their sources are unchanged.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import gen_diff_inputs as gen  # noqa: E402

DRIVER = ROOT / "tools" / "core_batch.cpp"
SIZE_MARKER = b"{size limit reached}"


# ---------------------------------------------------------------------------
# Building


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, **kw)
    if result.returncode != 0:
        sys.stderr.write(
            result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        )
        raise SystemExit(f"failed: {' '.join(shlex.quote(str(c)) for c in cmd)}")
    return result.stdout


def extract_revision(rev: str, work: Path) -> Tuple[Path, str]:
    sha = run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"]).decode().strip()
    target = work / f"src-{sha[:12]}"
    if not (target / "CMakeLists.txt").exists():
        partial = work / f"src-{sha[:12]}.partial"
        run(["rm", "-rf", str(partial)])
        partial.mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", sha], stdout=subprocess.PIPE)
        run(["tar", "-x", "-C", str(partial)], stdin=archive.stdout)
        if archive.wait() != 0:
            raise SystemExit(f"git archive {sha} failed")
        partial.rename(target)
    return target, sha[:12]


def build_core(label: str, source: Path, defines: List[str], work: Path) -> Path:
    """Builds tolvimer_demangle from `source` with `defines` and links the
    batch driver against it; returns the driver."""
    key = hashlib.sha1(f"{source.resolve()}|{' '.join(defines)}".encode()).hexdigest()[:10]
    build = work / f"build-{label}-{key}"
    flags = " ".join("-D" + d for d in defines)
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    if not (build / "CMakeCache.txt").exists():
        run(
            [
                "cmake",
                "-S",
                str(source),
                "-B",
                str(build),
                *generator,
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DCMAKE_CXX_FLAGS={flags}",
            ]
        )
    run(
        [
            "cmake",
            "--build",
            str(build),
            "--target",
            "tolvimer_demangle",
            "--parallel",
            str(os.cpu_count() or 2),
        ]
    )
    libraries = list(build.rglob("libtolvimer_demangle.a"))
    if not libraries:
        raise SystemExit(f"no libtolvimer_demangle.a under {build}")
    compiler = "c++"
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            compiler = line.split("=", 1)[1]
    driver = build / "core_batch"
    partial = build / f"core_batch.{os.getpid()}"
    run(
        [
            compiler,
            "-O2",
            "-std=c++17",
            "-pthread",
            "-Wall",
            "-Wextra",
            *("-D" + d for d in defines),
            "-I",
            str(source / "demangle" / "include"),
            str(DRIVER),
            str(libraries[0]),
            "-o",
            str(partial),
        ]
    )
    os.replace(partial, driver)
    return driver


class WorkLock:
    """An exclusive lock on the work directory while sources are extracted
    and built, so that runs started at the same time do not build into the
    same directory at once."""

    def __init__(self, work: Path):
        self.path = work / "build.lock"

    def __enter__(self):
        import fcntl

        self.file = open(self.path, "w")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        self.file.close()


# ---------------------------------------------------------------------------
# Running the drivers


def run_digests(driver: Path, inputs: Path, out: Path, timeout: float) -> List[int]:
    """Runs the driver over `inputs` into `out`, restarting it after every
    input that timed out; returns the lines that timed out."""
    timeouts = []
    start = 0
    with open(out, "wb") as f:
        pass
    while True:
        with open(out, "ab") as f:
            rc = subprocess.run(
                [str(driver), "--start", str(start), "--timeout", str(timeout), str(inputs)],
                stdout=f,
                stderr=subprocess.PIPE,
            ).returncode
        if rc == 0:
            return timeouts
        if rc != 3:
            raise RuntimeError(f"{driver} exited with {rc} on {inputs}")
        with open(out, "rb") as f:
            f.seek(max(0, os.path.getsize(out) - 4096))
            last = f.read().rstrip(b"\n").split(b"\n")[-1]
        line = int(last.split()[1])
        timeouts.append(line)
        start = line + 1


def run_full(driver: Path, inputs: List[bytes], path: Path) -> List[Tuple]:
    """(recognized, alternate, plain, one-pass fields) per input, in full."""
    path.write_bytes(b"".join(s + b"\n" for s in inputs))
    data = subprocess.run(
        [str(driver), "--full", "--timeout", "600", str(path)], capture_output=True
    ).stdout
    results = []
    pos = 0
    while pos < len(data):
        end = data.index(b"\n", pos)
        fields = data[pos:end].split(b" ")
        a, p = int(fields[2]), int(fields[3])
        pos = end + 1
        alt = data[pos : pos + a]
        plain = data[pos + a : pos + a + p]
        pos += a + p + 1
        results.append((fields[1] == b"1", alt, plain, fields[4] + b" " + fields[5]))
    return results


# ---------------------------------------------------------------------------
# Comparing


def preview(data: bytes, limit: int = 160) -> str:
    text = data.decode("utf-8", errors="backslashreplace")
    if len(text) <= limit:
        return text
    half = limit // 2
    return f"{text[:half]}...[{len(text) - limit} more]...{text[-half:]}"


def show_difference(old: bytes, new: bytes, width: int = 200) -> List[str]:
    if old == new:
        return ["    (same)"]
    first = next(
        (i for i in range(min(len(old), len(new))) if old[i] != new[i]), min(len(old), len(new))
    )
    lines = [f"    lengths {len(old)} (old) / {len(new)} (new), first difference at byte {first}"]
    lo = max(0, first - width // 2)
    for name, data in (("old", old), ("new", new)):
        lines.append(
            f"    {name}: {preview(data[:width], width)}"
            if len(data) <= width
            else f"    {name} head: {preview(data[: width // 2], width)}"
        )
        if len(data) > width:
            lines.append(
                f"    {name} at {lo}: ...{preview(data[lo : first + width // 2], width)}..."
            )
            lines.append(f"    {name} tail: ...{preview(data[-width // 2 :], width)}")
    return lines


def markers(field: bytes) -> bytes:
    return field.rsplit(b":", 1)[-1]


def outcome(record) -> str:
    """What `demangle` makes of a record's alternate form: the first marker
    found in the order invalid syntax, recursion limit, size limit."""
    if record[1] != b"1":
        return "not a symbol"
    found = markers(record[2])
    for letter, name in ((b"I", "invalid syntax"), (b"R", "recursion limit"), (b"S", "size limit")):
        if letter in found:
            return name
    return "ok"


def transition(o, n) -> str:
    before, after = outcome(o), outcome(n)
    return f"{before} -> {after}" if before != after else f"{before}, other text"


_REAL: Optional[List[bytes]] = None
_GIVEN: Optional[List[bytes]] = None


def given_inputs(path: Path) -> List[bytes]:
    data = path.read_bytes()
    if data.endswith(b"\n"):
        data = data[:-1]
    return data.split(b"\n") if data else []


def chunk_inputs(index: int, args) -> List[Tuple[int, bytes]]:
    """The inputs of one chunk with their sources: generated, or lines of
    the --inputs file."""
    global _REAL, _GIVEN
    if args.inputs:
        if _GIVEN is None:
            _GIVEN = given_inputs(args.inputs)
        size = args.chunk_size
        return [(len(gen.SOURCES) - 1, text) for text in _GIVEN[index * size : (index + 1) * size]]
    if _REAL is None:
        _REAL = gen.real_symbols()
    return gen.make_chunk(args.seed, index, args.count, _REAL)


def process_chunk(index: int, args, old_driver: Path, new_driver: Path, chunks: Path) -> Dict:
    tagged = chunk_inputs(index, args)
    inputs = [text for _, text in tagged]
    sources = [source for source, _ in tagged]
    chunk_path = chunks / f"chunk-{index:05d}.txt"
    chunk_path.write_bytes(b"".join(s + b"\n" for s in inputs))
    base = index * args.chunk_size
    old_out = chunks / f"chunk-{index:05d}.old"
    new_out = chunks / f"chunk-{index:05d}.new"
    old_timeouts = set(run_digests(old_driver, chunk_path, old_out, args.timeout))
    new_timeouts = set(run_digests(new_driver, chunk_path, new_out, args.timeout))
    old_records = {}
    for line in old_out.read_bytes().splitlines():
        fields = line.split(b" ")
        if fields[0] != b"T":
            old_records[int(fields[0])] = fields
    new_records = {}
    for line in new_out.read_bytes().splitlines():
        fields = line.split(b" ")
        if fields[0] != b"T":
            new_records[int(fields[0])] = fields
    for path in (old_out, new_out):
        path.unlink()
    if not args.keep_inputs:
        chunk_path.unlink()

    counts = {
        "identical": 0,
        "budget": 0,
        "budget, both cut": 0,
        "other difference": 0,
        "timeout": 0,
        "one-pass disagreement (old)": 0,
        "one-pass disagreement (new)": 0,
    }
    budget, both_cut, other_entries, timeouts, one_pass = [], [], [], [], []
    referee_transitions: Dict[str, int] = {}
    by_source = [[0, 0] for _ in gen.SOURCES]  # inputs, not identical
    differing: List[int] = []
    transitions: Dict[str, int] = {}
    records = {}
    old_ns = new_ns = 0
    for k, text in enumerate(inputs):
        line = base + k
        by_source[sources[k]][0] += 1
        if k in old_timeouts or k in new_timeouts:
            counts["timeout"] += 1
            by_source[sources[k]][1] += 1
            differing.append(k)
            timeouts.append((line, len(text), "old" if k in old_timeouts else "new", preview(text)))
            continue
        o, n = old_records[k], new_records[k]
        old_ns += int(o[6])
        new_ns += int(n[6])
        for name, rec in (("old", o), ("new", n)):
            if rec[4][1:] != b"1" or rec[5][1:] != b"1":
                counts[f"one-pass disagreement ({name})"] += 1
                if len(one_pass) < args.show:
                    one_pass.append((line, name, rec[4].decode(), rec[5].decode(), text))
        if o[1:4] == n[1:4]:
            counts["identical"] += 1
            continue
        by_source[sources[k]][1] += 1
        differing.append(k)
        entry = (
            line,
            len(text),
            int(o[6]) + int(o[7]),
            int(n[6]) + int(n[7]),
            (markers(o[2]) + b"/" + markers(o[3])).decode(),
            (markers(n[2]) + b"/" + markers(n[3])).decode(),
            text,
        )
        kind = "other difference"
        if o[1] == n[1] == b"1":
            forms = [(a, b) for a, b in ((o[2], n[2]), (o[3], n[3])) if a != b]
            if all(b"S" in markers(b) and b"S" not in markers(a) for a, b in forms):
                kind = "budget"
            elif all(b"S" in markers(b) for a, b in forms):
                kind = "budget, both cut"
        records[line] = (o, n)
        {"budget": budget, "budget, both cut": both_cut}.get(kind, other_entries).append(entry)

    # The budget cases (a sample of them when there are many) in full: one
    # whose new text before the marker is not a prefix of the old output is
    # another difference.
    checked = budget[: args.verify] + both_cut[: args.verify]
    full_old: Dict[int, Tuple] = {}
    full_new: Dict[int, Tuple] = {}

    def fetch(entries):
        wanted = [e for e in entries if e[0] not in full_old]
        if not wanted:
            return
        texts = [e[6] for e in wanted]
        old_full = run_full(old_driver, texts, chunks / f"full-{index:05d}.old")
        new_full = run_full(new_driver, texts, chunks / f"full-{index:05d}.new")
        for path in chunks.glob(f"full-{index:05d}.*"):
            path.unlink()
        for e, of, nf in zip(wanted, old_full, new_full):
            full_old[e[0]], full_new[e[0]] = of, nf

    fetch(checked)
    prefix_ok = prefix_bad = 0
    prefix_bad_lines = []
    bad = set()
    for e in checked:
        of, nf = full_old[e[0]], full_new[e[0]]
        good = True
        for old_text, new_text in ((of[1], nf[1]), (of[2], nf[2])):
            if old_text == new_text:
                continue
            cut = new_text.find(SIZE_MARKER)
            if cut < 0 or not old_text.startswith(new_text[:cut]):
                good = False
        if good:
            prefix_ok += 1
        else:
            prefix_bad += 1
            bad.add(e[0])
            other_entries.append(e)
            if len(prefix_bad_lines) < args.show:
                prefix_bad_lines.append(e)
    budget = [e for e in budget if e[0] not in bad]
    both_cut = [e for e in both_cut if e[0] not in bad]
    counts["budget"] += len(budget)
    counts["budget, both cut"] += len(both_cut)

    # The referee (the old revision built another way, say without its memo)
    # on the other differences: where it renders what the new core renders,
    # the difference is a fault of the old build.
    referee_agrees = set()
    if args.referee_driver and other_entries:
        path = chunks / f"referee-{index:05d}.txt"
        out = chunks / f"referee-{index:05d}.out"
        path.write_bytes(b"".join(e[6] + b"\n" for e in other_entries))
        referee_timeouts = set(run_digests(args.referee_driver, path, out, args.timeout))
        for row in out.read_bytes().splitlines():
            fields = row.split(b" ")
            if fields[0] == b"T" or int(fields[0]) in referee_timeouts:
                continue
            e = other_entries[int(fields[0])]
            if fields[1:4] == records[e[0]][1][1:4]:
                referee_agrees.add(e[0])
        path.unlink()
        out.unlink()
    explained = [e for e in other_entries if e[0] in referee_agrees]
    other_entries = [e for e in other_entries if e[0] not in referee_agrees]
    counts["other, the referee agrees with new"] = len(explained)
    counts["other difference"] = len(other_entries)
    for e in other_entries:
        key = transition(*records[e[0]])
        transitions[key] = transitions.get(key, 0) + 1
    for e in explained:
        key = transition(*records[e[0]])
        referee_transitions[key] = referee_transitions.get(key, 0) + 1

    others = sorted(other_entries)[: args.show]
    fetch(others)
    details = {e[0]: (full_old[e[0]], full_new[e[0]]) for e in others + prefix_bad_lines}
    if args.save_differences and differing:
        (chunks / f"differing-{index:05d}.txt").write_bytes(
            b"".join(inputs[k] + b"\n" for k in differing)
        )

    def short(e):
        text = e[6]
        return e[:6] + (text if len(text) <= 400 else text[:300] + b"..." + text[-100:],)

    budget, both_cut, others, prefix_bad_lines = (
        [short(e) for e in entries] for entries in (budget, both_cut, others, prefix_bad_lines)
    )
    return {
        "index": index,
        "counts": counts,
        "budget": budget,
        "both_cut": both_cut,
        "others": others,
        "timeouts": timeouts,
        "one_pass": one_pass,
        "details": details,
        "prefix_ok": prefix_ok,
        "prefix_bad": prefix_bad,
        "prefix_bad_lines": prefix_bad_lines,
        "old_ns": old_ns,
        "new_ns": new_ns,
        "inputs": len(inputs),
        "by_source": by_source,
        "transitions": transitions,
        "referee_transitions": referee_transitions,
        "explained": [short(e) for e in explained[: args.show]],
    }


# ---------------------------------------------------------------------------
# Reporting


def format_entry(e) -> str:
    line, length, old_ns, new_ns, om, nm, text = e
    return (
        f"  line {line}: {length} bytes, old {old_ns / 1e6:.2f} ms, new {new_ns / 1e6:.2f} ms, "
        f"markers old {om} new {nm}\n    input: {preview(text)}"
    )


def format_details(e, detail) -> List[str]:
    lines = [format_entry(e)]
    if detail is None:
        return lines
    of, nf = detail
    lines.append(
        f"    recognized: old {of[0]}, new {nf[0]}; one-pass old {of[3].decode()}, new {nf[3].decode()}"
    )
    for form, i in (("alternate", 1), ("plain", 2)):
        lines.append(f"   {form} form:")
        lines += show_difference(of[i], nf[i])
    return lines


def report(results: List[Dict], args, labels: Tuple[str, str], seconds: float) -> str:
    results.sort(key=lambda r: r["index"])
    counts: Dict[str, int] = {}
    for r in results:
        for k, v in r["counts"].items():
            counts[k] = counts.get(k, 0) + v
    total = sum(r["inputs"] for r in results)
    budget = [e for r in results for e in r["budget"]]
    both_cut = [e for r in results for e in r["both_cut"]]
    others = [e for r in results for e in r["others"]]
    details = {k: v for r in results for k, v in r["details"].items()}
    origin = f"lines of {args.inputs}" if args.inputs else f"seed {args.seed}"
    out = [f"old: {labels[0]}", f"new: {labels[1]}"]
    if args.referee_driver:
        out.append(f"referee: {args.referee_label}")
    out += [
        f"inputs: {total} ({origin}), {seconds:.0f} s wall with {args.jobs} jobs",
        f"render time (recognize + both forms), summed: old {sum(r['old_ns'] for r in results) / 1e9:.1f} s, "
        f"new {sum(r['new_ns'] for r in results) / 1e9:.1f} s",
        "",
    ]
    for k in (
        "identical",
        "budget",
        "budget, both cut",
        "other difference",
        "other, the referee agrees with new",
        "timeout",
        "one-pass disagreement (old)",
        "one-pass disagreement (new)",
    ):
        if k.startswith("other, the referee") and not args.referee_driver:
            continue
        out.append(
            f"{k:36} {counts.get(k, 0):>9}  ({100.0 * counts.get(k, 0) / max(1, total):.4f}%)"
        )
    checked = sum(r["prefix_ok"] + r["prefix_bad"] for r in results)
    if checked:
        out.append(
            f"budget cases checked in full: {checked}; the new text before its marker is a prefix of the "
            f"old output in {sum(r['prefix_ok'] for r in results)}, not in {sum(r['prefix_bad'] for r in results)} "
            f"(counted as other differences)"
        )
    transitions: Dict[str, int] = {}
    for r in results:
        for k, v in r["transitions"].items():
            transitions[k] = transitions.get(k, 0) + v
    if transitions:
        out += ["", "other differences by outcome of the alternate form, old -> new:"]
        out += [f"  {k:45} {v:>7}" for k, v in sorted(transitions.items(), key=lambda kv: -kv[1])]
    referee_transitions: Dict[str, int] = {}
    for r in results:
        for k, v in r["referee_transitions"].items():
            referee_transitions[k] = referee_transitions.get(k, 0) + v
    if referee_transitions:
        out += [
            "",
            "differences where the referee agrees with new, by outcome of the alternate form, old -> new:",
        ]
        out += [
            f"  {k:45} {v:>7}"
            for k, v in sorted(referee_transitions.items(), key=lambda kv: -kv[1])
        ]
    out += ["", "not identical, by source of the input:"]
    for i, name in enumerate(gen.SOURCES):
        n = sum(r["by_source"][i][0] for r in results)
        d = sum(r["by_source"][i][1] for r in results)
        if n == 0:
            continue
        out.append(f"  {name:16} {d:>7} of {n:>7}  ({100.0 * d / max(1, n):.3f}%)")
    for title, entries in (("budget", budget), ("budget, both cut", both_cut)):
        if not entries:
            continue
        times = sorted(e[2] for e in entries)
        out += [
            "",
            f"== {title}: {len(entries)} inputs; old time per input (ms): "
            f"median {statistics.median(times) / 1e6:.2f}, p99 {times[int(0.99 * (len(times) - 1))] / 1e6:.2f}, "
            f"max {times[-1] / 1e6:.2f}; over 10 ms: {sum(t > 1e7 for t in times)}",
            f"   the {min(args.show, len(entries))} slowest for the old core:",
        ]
        for e in sorted(entries, key=lambda e: -e[2])[: args.show]:
            out.append(format_entry(e))
    bad = [e for r in results for e in r["prefix_bad_lines"]]
    if bad:
        out += [
            "",
            "== budget cases whose new text before the marker is not a prefix of the old output:",
        ]
        for e in bad[: args.show]:
            out += format_details(e, details.get(e[0]))
    if others:
        out += ["", f"== other differences (first {min(args.show, len(others))}):"]
        for e in others[: args.show]:
            out += format_details(e, details.get(e[0]))
    explained = [e for r in results for e in r["explained"]]
    if explained:
        out += [
            "",
            f"== differences where the referee agrees with new (first {min(args.show, len(explained))}):",
        ]
        out += [format_entry(e) for e in explained[: args.show]]
    timeouts = [t for r in results for t in r["timeouts"]]
    if timeouts:
        out += ["", "== timeouts:"]
        out += [f"  line {t[0]}: {t[1]} bytes, {t[2]} core: {t[3]}" for t in timeouts[: args.show]]
    one_pass = [t for r in results for t in r["one_pass"]]
    if one_pass:
        out += ["", "== one-pass disagreements (first ones):"]
        out += [
            f"  line {t[0]} ({t[1]}): alternate {t[2]}, plain {t[3]}: {preview(t[4])}"
            for t in one_pass[: args.show]
        ]
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__,
    )
    parser.add_argument(
        "--count", type=int, default=1_000_000, help="number of inputs (default 10^6)"
    )
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument(
        "--old-rev", default="d55aeca", help="git revision of the old core (default d55aeca)"
    )
    parser.add_argument(
        "--old-define",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="compile definition for the old core (repeatable)",
    )
    parser.add_argument(
        "--new-src",
        type=Path,
        default=ROOT,
        help="source tree of the new core (default: this checkout)",
    )
    parser.add_argument(
        "--new-rev", help="build the new core from this git revision instead of --new-src"
    )
    parser.add_argument(
        "--new-define",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="compile definition for the new core (repeatable)",
    )
    parser.add_argument(
        "--referee-rev",
        help="git revision of a third build run on the other differences "
        "(default: --old-rev, when --referee-define is given)",
    )
    parser.add_argument(
        "--referee-define",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="compile definition for the referee, e.g. TOLVIMER_MEMO_ACTIVATION_VISITS=4294967295u",
    )
    parser.add_argument("--report", type=Path, help="also write the report to this file")
    parser.add_argument(
        "--keep-inputs", type=Path, metavar="FILE", help="write all inputs, one per line, to FILE"
    )
    parser.add_argument(
        "--save-differences",
        type=Path,
        metavar="FILE",
        help="write every input that is not identical, one per line, to FILE",
    )
    parser.add_argument(
        "--inputs",
        type=Path,
        metavar="FILE",
        help="compare over the lines of FILE instead of generated inputs (--count is ignored)",
    )
    parser.add_argument(
        "--show", type=int, default=20, help="differences to print in full (default 20)"
    )
    parser.add_argument(
        "--verify",
        type=int,
        default=20,
        help="budget cases per chunk whose full outputs are compared (default 20)",
    )
    parser.add_argument(
        "--timeout", type=float, default=60.0, help="seconds one input may take (default 60)"
    )
    parser.add_argument("--work", type=Path, default=Path("/tmp/tolvimer-compare-cores"))
    args = parser.parse_args()

    started = time.monotonic()
    args.work.mkdir(parents=True, exist_ok=True)
    use_referee = bool(args.referee_rev or args.referee_define)
    with WorkLock(args.work):
        old_src, old_sha = extract_revision(args.old_rev, args.work)
        if args.new_rev:
            new_src, new_sha = extract_revision(args.new_rev, args.work)
        if use_referee:
            referee_rev = args.referee_rev or args.old_rev
            referee_src, referee_sha = extract_revision(referee_rev, args.work)
            args.referee_label = f"{referee_rev} ({referee_sha}) {' '.join('-D' + d for d in args.referee_define)}".strip()
    old_label = f"{args.old_rev} ({old_sha}) {' '.join('-D' + d for d in args.old_define)}".strip()
    if args.new_rev:
        new_label = f"{args.new_rev} ({new_sha})"
    else:
        new_src = args.new_src.resolve()
        new_label = str(new_src)
    new_label = f"{new_label} {' '.join('-D' + d for d in args.new_define)}".strip()
    chunks = args.work / f"run-{os.getpid()}"
    chunks.mkdir(parents=True, exist_ok=True)
    # Each run works with copies of the drivers, which a later build for
    # another run cannot replace under it.
    with WorkLock(args.work):
        print(f"building old core: {old_label}", flush=True)
        old_driver = chunks / "old-core_batch"
        shutil.copy2(build_core("old", old_src, args.old_define, args.work), old_driver)
        print(f"building new core: {new_label}", flush=True)
        new_driver = chunks / "new-core_batch"
        shutil.copy2(build_core("new", new_src, args.new_define, args.work), new_driver)
        args.referee_driver = None
        if use_referee:
            print(f"building referee: {args.referee_label}", flush=True)
            args.referee_driver = chunks / "referee-core_batch"
            shutil.copy2(
                build_core("referee", referee_src, args.referee_define, args.work),
                args.referee_driver,
            )
    if args.inputs:
        # Smaller chunks for a given file, which is often short.
        args.count = len(given_inputs(args.inputs))
        args.chunk_size = max(1, min(gen.CHUNK_SIZE, -(-args.count // (4 * args.jobs))))
    else:
        args.chunk_size = gen.CHUNK_SIZE
    total_chunks = -(-args.count // args.chunk_size)
    results = []
    print(
        f"comparing {args.count} inputs in {total_chunks} chunks with {args.jobs} jobs", flush=True
    )
    try:
        with ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = [
                pool.submit(process_chunk, i, args, old_driver, new_driver, chunks)
                for i in range(total_chunks)
            ]
            for done, future in enumerate(as_completed(futures), 1):
                if future.exception() is not None:
                    pool.shutdown(wait=False, cancel_futures=True)
                    raise future.exception()
                results.append(future.result())
                if done % max(1, total_chunks // 20) == 0 or done == total_chunks:
                    differing = sum(r["inputs"] - r["counts"]["identical"] for r in results)
                    print(
                        f"  {done}/{total_chunks} chunks, {differing} not identical, "
                        f"{time.monotonic() - started:.0f} s",
                        flush=True,
                    )
        text = report(results, args, (old_label, new_label), time.monotonic() - started)
        for option, pattern in (
            (args.keep_inputs, "chunk-{:05d}.txt"),
            (args.save_differences, "differing-{:05d}.txt"),
        ):
            if option:
                with open(option, "wb") as out:
                    for i in range(total_chunks):
                        path = chunks / pattern.format(i)
                        if path.exists():
                            out.write(path.read_bytes())
    finally:
        shutil.rmtree(chunks, ignore_errors=True)
    print(text, end="")
    if args.report:
        args.report.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
