"""Throughput of the `tolvimer` command-line filter, compared with `cat`.

Generates a text file of realistic tool output (Rust backtraces, `perf
script` samples, gdb frames, disassembly and plain log lines) that holds the
real symbols of bench/data/corpus.txt, in a temporary directory, then times
`tolvimer -i FILE -o OUT` and `cat FILE > OUT` on it and prints both rates.

    python bench/cli_throughput.py [--size-mb 100] [--repeat 3]

Needs the `tolvimer` package installed in the running interpreter; the filter
is run as `python -m tolvimer_cli` with that interpreter.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "data" / "corpus.txt"

RUSTC_HASH = "59807616e1f5a7d6b2c3d4e5f60718293a4b5c6d"
SOURCES = [
    "/rustc/{}/library/core/src/ops/function.rs".format(RUSTC_HASH),
    "/rustc/{}/library/std/src/panicking.rs".format(RUSTC_HASH),
    "/rustc/{}/library/std/src/rt.rs".format(RUSTC_HASH),
    "/home/dev/app/src/main.rs",
    "/home/dev/app/src/server/handler.rs",
    "/home/dev/.cargo/registry/src/index.crates.io-6f17d22bba15001f/tokio-1.38.0/src/runtime/task/core.rs",
]
LOG_LINES = [
    "[2026-05-04T10:21:07Z INFO  app::server] handled GET /api/items in 12 ms",
    "[2026-05-04T10:21:07Z DEBUG hyper::proto::h1::io] flushed 1024 bytes",
    "warning: unused variable: `count` --> src/main.rs:10:9",
    "    Finished `release` profile [optimized] target(s) in 41.27s",
    "thread 'main' panicked at src/main.rs:2:5:",
    "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace",
    "Running target/release/app --port 8080 --workers 4 (PID 4242)",
    "",
]


def load_symbols():
    symbols = [
        line
        for line in CORPUS.read_text(encoding="ascii").splitlines()
        if line and not line.startswith("#")
    ]
    if not symbols:
        sys.exit("no symbols in {}".format(CORPUS))
    return symbols


def backtrace(rng, symbols):
    lines = ["stack backtrace:"]
    for frame in range(rng.randint(8, 30)):
        lines.append("{:>4}: {}".format(frame, rng.choice(symbols)))
        lines.append(
            "             at {}:{}:{}".format(
                rng.choice(SOURCES), rng.randint(1, 900), rng.randint(1, 40)
            )
        )
    return lines


def perf_sample(rng, symbols):
    lines = [
        "app {:>6} [{:03}] {}.{:06}: {:>10} cycles:u:".format(
            rng.randint(1000, 99999),
            rng.randint(0, 63),
            rng.randint(10000, 99999),
            rng.randint(0, 999999),
            rng.randint(10000, 999999),
        )
    ]
    for _ in range(rng.randint(3, 20)):
        lines.append(
            "\t    {:x} {}+0x{:x} (/home/dev/app/target/release/app)".format(
                rng.randint(0x555555554000, 0x55555FFFFFFF),
                rng.choice(symbols),
                rng.randint(0, 0x3FF),
            )
        )
    lines.append("")
    return lines


def gdb_frames(rng, symbols):
    return [
        "#{:<2} 0x{:016x} in {} () at src/main.rs:{}".format(
            frame, rng.randint(0x555555554000, 0x55555FFFFFFF), rng.choice(symbols),
            rng.randint(1, 500),
        )
        for frame in range(rng.randint(3, 12))
    ]


def disassembly(rng, symbols):
    start = rng.randint(0x10000, 0xFFFFFF)
    lines = ["", "{:016x} <{}>:".format(start, rng.choice(symbols))]
    for offset in range(0, rng.randint(4, 16) * 5, 5):
        if rng.random() < 0.3:
            lines.append(
                "  {:x}:\te8 00 00 00 00       \tcall   {:x} <{}>".format(
                    start + offset, rng.randint(0x10000, 0xFFFFFF), rng.choice(symbols)
                )
            )
        else:
            lines.append("  {:x}:\t48 89 e5             \tmov    %rsp,%rbp".format(start + offset))
    return lines


def log_lines(rng, symbols):
    return [rng.choice(LOG_LINES) for _ in range(rng.randint(5, 40))]


def generate(path, size, seed=20260504):
    rng = random.Random(seed)
    symbols = load_symbols()
    makers = [backtrace, perf_sample, gdb_frames, disassembly, log_lines]
    written = 0
    with open(path, "w", encoding="ascii", newline="\n") as out:
        while written < size:
            text = "\n".join(rng.choice(makers)(rng, symbols)) + "\n"
            out.write(text)
            written += len(text)
    return written


def best_time(command, stdin_path, stdout_path, repeat):
    best = None
    for _ in range(repeat):
        with open(stdin_path, "rb") as source, open(stdout_path, "wb") as sink:
            start = time.perf_counter()
            subprocess.run(command, stdin=source, stdout=sink, check=True)
            elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=float, default=100.0,
                        help="size of the generated text in MB (default 100)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each command; the best is reported (default 3)")
    args = parser.parse_args()

    cat = shutil.which("cat")
    if cat is None:
        sys.exit("cat is not on PATH")
    with tempfile.TemporaryDirectory(prefix="tolvimer-cli-bench-") as work:
        text = Path(work) / "input.txt"
        output = Path(work) / "output.txt"
        size = generate(text, int(args.size_mb * 1e6))
        with open(text, "rb") as source:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: source.read(1 << 20), b""))

        filter_time = best_time([sys.executable, "-m", "tolvimer_cli"], text, output, args.repeat)
        out_size = os.path.getsize(output)
        with open(output, "rb") as sink:
            out_lines = sum(chunk.count(b"\n") for chunk in iter(lambda: sink.read(1 << 20), b""))
        if out_lines != lines:
            sys.exit("the filter changed the number of lines: {} -> {}".format(lines, out_lines))
        cat_time = best_time([cat], text, output, args.repeat)

    mb = size / 1e6
    print("input: {:.1f} MB, {} lines (output {:.1f} MB)".format(mb, lines, out_size / 1e6))
    print("python: {}".format(sys.version.split()[0]))
    print("tolvimer: {:7.3f} s  {:8.1f} MB/s".format(filter_time, mb / filter_time))
    print("cat:      {:7.3f} s  {:8.1f} MB/s".format(cat_time, mb / cat_time))
    print("tolvimer / cat: {:.1f}x the time".format(filter_time / cat_time))


if __name__ == "__main__":
    main()
