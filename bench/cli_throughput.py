"""Throughput, start-up time and memory of the `tolvimer` command.

Generates a text file of realistic tool output (`perf script` samples,
folded stacks, dtrace stacks, gdb frames, disassembly and plain log lines)
that holds the real symbols of bench/data/corpus.txt, in a temporary
directory, then times the filter (`tolvimer < FILE > OUT`), the same filter
with the reference engine of the tests (PythonRewriter of
tests/support/text_reference.py, put in place of the native engine by the
launcher below), and `cat` on it, checks that the engines wrote the same
bytes, and prints the rates. It also measures, in the same run:

- start-up: the median time of `tolvimer SYMBOL` (the console script and
  `python -m tolvimer_tools`) and of the filter on empty input and on one line,
  against `python -c pass`;
- memory: the peak resident set size of the filter, with each engine, on one
  line of 100 MB without a line feed (symbols separated by `;`, as in a
  folded stack), on the generated text as one line (its varied symbols,
  line feeds turned into blanks) and on 100 MB without any separator, against
  `python -c pass`.

    python -m bench.cli_throughput [--size-mb 100] [--repeat 3] [--text KIND]
                                   [--engines native,python] [--cxxfilt PATH]
                                   [--baseline-python PATH] [--shorten]
                                   [--filter-only]

(from the repository's root, as every script of bench/).

`--cxxfilt PATH` also times the given c++filt executable on the same text;
it is never run unless asked for.

`--text symbol-dense` is lines of eight kinds, equally likely: five carry
real symbols drawn uniformly from every real symbol of the project
(tests/data/real_*_symbols.txt and bench/data/corpus.txt): a `perf script`
frame, an objdump call, an `nm` line, a folded stack of six symbols and a
valgrind frame; the other three are prose, base64 and a hex dump.

`--baseline-python PATH` also times the filter of another installation
(the interpreter of its virtual environment, say one of an older commit)
on the same text, in the same run, and checks that it wrote the same bytes.
`--shorten` also times both with `--shorten`. `--filter-only` leaves out
the start-up and memory measurements.

Needs the `tolvimer` package installed in the running interpreter; the
filter is run as `python -m tolvimer_tools` with that interpreter.
"""

import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "data" / "corpus.txt"
ROOT = Path(__file__).resolve().parent.parent
REAL_SYMBOLS = [
    ROOT / "tests" / "data" / "real_legacy_symbols.txt",
    ROOT / "tests" / "data" / "real_v0_symbols.txt",
    CORPUS,
]
ENGINES = ("native", "python")
# The command with the Python engine: the filter, once new_rewriter makes
# the reference rewriter of the tests. It inherits the working directory (or
# PYTHONPATH) that lets this script import as bench.cli_throughput, from
# which tests.support imports too.
PYTHON_ENGINE = (
    "import sys\n"
    "from tests.support.text_reference import PythonRewriter\n"
    "from tolvimer_tools import _text, main\n"
    "_text.new_rewriter = PythonRewriter\n"
    "sys.exit(main())\n"
)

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


def load_symbols(paths=(CORPUS,)):
    symbols = [
        line.strip()
        for path in paths
        for line in path.read_text(encoding="ascii").splitlines()
        if line.strip() and not line.startswith("#")
    ]
    if not symbols:
        sys.exit("no symbols in {}".format(", ".join(map(str, paths))))
    return symbols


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
            frame,
            rng.randint(0x555555554000, 0x55555FFFFFFF),
            rng.choice(symbols),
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


def folded_stacks(rng, symbols):
    return [
        "app;{} {}".format(
            ";".join(rng.choice(symbols) for _ in range(rng.randint(3, 25))), rng.randint(1, 500)
        )
        for _ in range(rng.randint(2, 10))
    ]


def dtrace_stack(rng, symbols):
    lines = [
        "              app`{}+0x{:x}".format(rng.choice(symbols), rng.randint(0, 0x3FF))
        for _ in range(rng.randint(3, 20))
    ]
    return lines + [
        "              libsystem_c.dylib`start+0x4",
        "               {}".format(rng.randint(1, 99)),
        "",
    ]


def log_lines(rng, symbols):
    return [rng.choice(LOG_LINES) for _ in range(rng.randint(5, 40))]


# One line each, for the symbol-dense text.


def perf_frame(rng, symbols):
    return [
        "\t    {:x} {}+0x{:x} (/usr/lib/app/target/release/app)".format(
            rng.randint(0x555555554000, 0x55555FFFFFFF), rng.choice(symbols), rng.randint(0, 0x3FF)
        )
    ]


def objdump_call(rng, symbols):
    return [
        "  {:x}:\te8 {:02x} {:02x} 00 00       \tcall   {:x} <{}+0x{:x}>".format(
            rng.randint(0x10000, 0xFFFFFF),
            rng.randint(0, 255),
            rng.randint(0, 255),
            rng.randint(0x10000, 0xFFFFFF),
            rng.choice(symbols),
            rng.randint(0, 0xFFF),
        )
    ]


def nm_line(rng, symbols):
    return [
        "{:016x} {} {}".format(
            rng.randint(0, 0xFFFFFFFF), rng.choice("TtDdBbRrW"), rng.choice(symbols)
        )
    ]


def folded_stack(rng, symbols):
    return [
        "app;{} {}".format(";".join(rng.choice(symbols) for _ in range(6)), rng.randint(1, 9999))
    ]


def valgrind_frame(rng, symbols):
    return [
        "=={}==    by 0x{:X}: {} (in /usr/lib/app/target/release/app)".format(
            rng.randint(1000, 99999), rng.randint(0x100000, 0xFFFFFFF), rng.choice(symbols)
        )
    ]


PROSE_WORDS = (
    "the a of to and in is it that for on was with as at by this be from or an are which "
    "not have one had but all were we when there can your Zone Row Note Result Index "
    "value buffer thread request handler returned error connection closed after retry"
).split()


def prose(rng, symbols):
    return [" ".join(rng.choice(PROSE_WORDS) for _ in range(rng.randint(6, 16))).capitalize() + "."]


def base64_line(rng, symbols):
    import base64

    return [base64.b64encode(rng.randbytes(57)).decode()]


def hex_dump(rng, symbols):
    data = rng.randbytes(16)
    return [
        "{:08x}  {}  |{}|".format(
            rng.randint(0, 0xFFFFFFF) * 16,
            " ".join("{:02x}".format(byte) for byte in data),
            "".join(chr(byte) if 32 <= byte < 127 else "." for byte in data),
        )
    ]


KINDS = {
    "mixed": [perf_sample, folded_stacks, dtrace_stack, gdb_frames, disassembly, log_lines],
    "perf-objdump": [perf_sample, disassembly],
    "symbol-dense": [
        perf_frame,
        objdump_call,
        nm_line,
        folded_stack,
        valgrind_frame,
        prose,
        base64_line,
        hex_dump,
    ],
}
# The symbols each kind of text draws from.
KIND_SYMBOLS = {"symbol-dense": REAL_SYMBOLS}


def generate(path, size, kind="mixed", seed=20260504):
    rng = random.Random(seed)
    symbols = load_symbols(KIND_SYMBOLS.get(kind, (CORPUS,)))
    makers = KINDS[kind]
    written = 0
    with open(path, "w", encoding="ascii", newline="\n") as out:
        while written < size:
            text = "\n".join(rng.choice(makers)(rng, symbols)) + "\n"
            out.write(text)
            written += len(text)
    return written


def engine_command(engine, python=None):
    """The filter with `engine`, run by `python` (this interpreter by default)."""
    python = python or sys.executable
    if engine == "python":
        return [python, "-c", PYTHON_ENGINE]
    return [python, "-m", "tolvimer_tools"]


def best_time(command, stdin_path, stdout_path, repeat):
    best = None
    for _ in range(repeat):
        with open(stdin_path, "rb") as source, open(stdout_path, "wb") as sink:
            start = time.perf_counter()
            subprocess.run(command, stdin=source, stdout=sink, check=True)
            elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def start_up_times(commands, runs):
    """The median wall time and the mean CPU time (user and system, which a
    busy machine disturbs less) of each command with its input (None for
    empty input), in seconds. The commands take turns, so that a change in
    the load of the machine affects them alike."""
    import resource

    walls = [[] for _ in commands]
    cpus = [0.0 for _ in commands]
    for _ in range(runs):
        for index, (command, stdin) in enumerate(commands):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(
                command,
                input=stdin or b"",
                stdout=subprocess.DEVNULL,
                check=True,
            )
            walls[index].append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpus[index] += after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return [(statistics.median(wall), cpu / runs) for wall, cpu in zip(walls, cpus)]


def peak_rss_mb(command, stdin_path=None):
    """The peak resident set size of `command` in MB, measured by a fresh
    interpreter that runs it as its only child."""
    script = (
        "import resource, subprocess, sys\n"
        "source = open(sys.argv[1], 'rb') if sys.argv[1] else subprocess.DEVNULL\n"
        "subprocess.run(sys.argv[2:], stdin=source, stdout=subprocess.DEVNULL, check=True)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    )
    output = subprocess.run(
        [sys.executable, "-c", script, stdin_path or ""] + command,
        capture_output=True,
        check=True,
        text=True,
    ).stdout
    kilobytes = int(output.split()[-1])
    if sys.platform == "darwin":
        kilobytes //= 1024  # macOS reports bytes
    return kilobytes / 1024


def write_varied_line(folder, text):
    """The generated tool output as one line: its line feeds become blanks,
    so that the varied symbols of the corpus stand in one line."""
    varied = Path(folder) / "long-varied-line.txt"
    with open(text, "rb") as source, open(varied, "wb") as out:
        for chunk in iter(lambda: source.read(1 << 20), b""):
            out.write(chunk.replace(b"\n", b" "))
    return varied


def write_long_lines(folder, size):
    with_separators = Path(folder) / "long-line.txt"
    unit = b"_ZN4boom5parse17hdc84f4275978761bE;_RNvCseo7TA3O5n4c_4boom4main;"
    with open(with_separators, "wb") as out:
        for _ in range(size // (len(unit) * 10_000)):
            out.write(unit * 10_000)
    without_separators = Path(folder) / "long-word.txt"
    with open(without_separators, "wb") as out:
        for _ in range(size // 1_000_000):
            out.write(b"x" * 1_000_000)
    return with_separators, without_separators


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--size-mb",
        type=float,
        default=100.0,
        help="size of the generated text in MB (default 100)",
    )
    parser.add_argument(
        "--repeat",
        type=int,
        default=3,
        help="runs of each command; the best is reported (default 3)",
    )
    parser.add_argument(
        "--startup-runs",
        type=int,
        default=40,
        help="runs of each command for the start-up times (default 40)",
    )
    parser.add_argument(
        "--text",
        choices=sorted(KINDS),
        default="mixed",
        help="the kind of text: all the formats (default), or only perf "
        "script samples and objdump disassembly",
    )
    parser.add_argument(
        "--engines",
        default=",".join(ENGINES),
        help="the engines of the filter to time, separated by commas (default: native,python)",
    )
    parser.add_argument(
        "--cxxfilt", metavar="PATH", help="also time this c++filt executable on the same text"
    )
    parser.add_argument(
        "--baseline-python",
        metavar="PATH",
        help="also time the filter of the installation of this interpreter on the same text",
    )
    parser.add_argument(
        "--shorten",
        action="store_true",
        help="also time the filter (and the baseline) with --shorten",
    )
    parser.add_argument(
        "--filter-only", action="store_true", help="leave out the start-up and memory measurements"
    )
    parser.add_argument("--keep-text", metavar="PATH", help="copy the generated text to PATH")
    args = parser.parse_args()
    engines = [engine for engine in args.engines.split(",") if engine]
    unknown = sorted(set(engines) - set(ENGINES))
    if unknown or not engines:
        parser.error("unknown engine: " + ", ".join(unknown or ["(none)"]))

    cat = shutil.which("cat")
    if cat is None:
        sys.exit("cat is not on PATH")
    cli = [sys.executable, "-m", "tolvimer_tools"]
    script = shutil.which("tolvimer", path=os.path.dirname(sys.executable))
    with tempfile.TemporaryDirectory(prefix="tolvimer-cli-bench-") as work:
        text = Path(work) / "input.txt"
        size = generate(text, int(args.size_mb * 1e6), args.text)
        if args.keep_text:
            shutil.copyfile(text, args.keep_text)
        with open(text, "rb") as source:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: source.read(1 << 20), b""))

        filter_times = {}
        outputs = {}
        for engine in engines:
            output = Path(work) / "output-{}.txt".format(engine)
            filter_times[engine] = best_time(engine_command(engine), text, output, args.repeat)
            outputs[engine] = output
            with open(output, "rb") as sink:
                out_lines = sum(
                    chunk.count(b"\n") for chunk in iter(lambda: sink.read(1 << 20), b"")
                )
            if out_lines != lines:
                sys.exit(
                    "the {} engine changed the number of lines: {} -> {}".format(
                        engine, lines, out_lines
                    )
                )
        out_size = os.path.getsize(outputs[engines[0]])
        for engine in engines[1:]:
            if not filecmp.cmp(outputs[engines[0]], outputs[engine], shallow=False):
                sys.exit("the {} and {} engines wrote different text".format(engines[0], engine))
        # The other filters: the baseline installation, --shorten; their
        # commands take turns within each repetition, so that a change in
        # the load of the machine affects them alike.
        variants = {}
        if args.shorten:
            variants["native --shorten"] = engine_command("native") + ["--shorten"]
        if args.baseline_python:
            variants["baseline native"] = engine_command("native", args.baseline_python)
            if args.shorten:
                variants["baseline --shorten"] = engine_command("native", args.baseline_python) + [
                    "--shorten"
                ]
        variant_times = {}
        if variants:
            turns = {"native": engine_command("native"), **variants}
            for _ in range(args.repeat):
                for name, command in turns.items():
                    output = Path(work) / "output-{}.txt".format(name.replace(" ", "_"))
                    elapsed = best_time(command, text, output, 1)
                    variant_times[name] = min(variant_times.get(name, elapsed), elapsed)
            if "baseline native" in variants:
                for ours, theirs in (
                    ("native", "baseline native"),
                    ("native --shorten", "baseline --shorten"),
                ):
                    if (
                        ours in turns
                        and theirs in turns
                        and not filecmp.cmp(
                            Path(work) / "output-{}.txt".format(ours.replace(" ", "_")),
                            Path(work) / "output-{}.txt".format(theirs.replace(" ", "_")),
                            shallow=False,
                        )
                    ):
                        print("note: {} and {} wrote different text".format(ours, theirs))
        cat_time = best_time([cat], text, Path(work) / "output-cat.txt", args.repeat)
        cxxfilt_time = None
        if args.cxxfilt:
            cxxfilt_time = best_time([args.cxxfilt], text, Path(work) / "output.txt", args.repeat)

        startup = []
        memory = []
        if not args.filter_only:
            one_line = b"  401234: call 401000 <_RNvC3foo3bar@plt>\n"
            startup_commands = [("python -c pass", [sys.executable, "-c", "pass"], None)]
            if script is not None:
                startup_commands.append(("tolvimer SYMBOL", [script, "_ZN3fooE"], None))
                startup_commands.append(("tolvimer < /dev/null", [script], None))
                startup_commands.append(("tolvimer < one line", [script], one_line))
            startup_commands.append(("python -m tolvimer_tools SYMBOL", cli + ["_ZN3fooE"], None))
            startup = list(
                zip(
                    [name for name, _, _ in startup_commands],
                    start_up_times(
                        [(command, stdin) for _, command, stdin in startup_commands],
                        args.startup_runs,
                    ),
                )
            )

            long_line, long_word = write_long_lines(work, int(args.size_mb * 1e6))
            varied_line = write_varied_line(work, text)
            memory = [("python -c pass", peak_rss_mb([sys.executable, "-c", "pass"]))]
            for engine in engines:
                command = engine_command(engine)
                memory.append(
                    (
                        "{} engine, one long line".format(engine),
                        peak_rss_mb(command, str(long_line)),
                    )
                )
                memory.append(
                    ("{} engine, no separator".format(engine), peak_rss_mb(command, str(long_word)))
                )
                memory.append(
                    (
                        "{} engine, varied symbols".format(engine),
                        peak_rss_mb(command, str(varied_line)),
                    )
                )

    mb = size / 1e6
    print(
        "input: {:.1f} MB of {} text, {} lines (output {:.1f} MB)".format(
            mb, args.text, lines, out_size / 1e6
        )
    )
    print("python: {}".format(sys.version.split()[0]))
    for engine in engines:
        print(
            "tolvimer, {:6} engine: {:7.3f} s  {:8.1f} MB/s".format(
                engine, filter_times[engine], mb / filter_times[engine]
            )
        )
    for name, seconds in variant_times.items():
        print("{:24} {:7.3f} s  {:8.1f} MB/s".format(name + ":", seconds, mb / seconds))
    if "baseline native" in variant_times:
        print(
            "native / baseline native: {:.2f}x the throughput".format(
                variant_times["baseline native"] / variant_times["native"]
            )
        )
    if "native --shorten" in variant_times:
        print(
            "native --shorten / native: {:.2f}x the time".format(
                variant_times["native --shorten"] / variant_times["native"]
            )
        )
    if "baseline --shorten" in variant_times:
        print(
            "baseline --shorten / baseline native: {:.2f}x the time".format(
                variant_times["baseline --shorten"] / variant_times["baseline native"]
            )
        )
    print("cat:                     {:7.3f} s  {:8.1f} MB/s".format(cat_time, mb / cat_time))
    if cxxfilt_time is not None:
        print(
            "c++filt:                 {:7.3f} s  {:8.1f} MB/s".format(
                cxxfilt_time, mb / cxxfilt_time
            )
        )
    for engine in engines:
        if len(engines) > 1 and engine != engines[0]:
            print(
                "{} engine / {} engine: {:.1f}x the speed".format(
                    engines[0], engine, filter_times[engine] / filter_times[engines[0]]
                )
            )
    for engine in engines:
        if cxxfilt_time is not None:
            print(
                "tolvimer ({}) / c++filt: {:.1f}x the speed".format(
                    engine, cxxfilt_time / filter_times[engine]
                )
            )
        print(
            "tolvimer ({}) / cat: {:.1f}x the time".format(engine, filter_times[engine] / cat_time)
        )
    if args.filter_only:
        return
    print("start-up ({} runs; median wall time, mean CPU time):".format(args.startup_runs))
    base_wall, base_cpu = startup[0][1]
    for name, (wall, cpu) in startup:
        print(
            "  {:30} {:6.1f} ms  {:4.2f}x   cpu {:6.1f} ms  {:4.2f}x".format(
                name, wall * 1e3, wall / base_wall, cpu * 1e3, cpu / base_cpu
            )
        )
    print("peak RSS on {:.0f} MB without a line feed:".format(args.size_mb))
    for name, megabytes in memory:
        print("  {:30} {:6.1f} MB".format(name, megabytes))


if __name__ == "__main__":
    main()
