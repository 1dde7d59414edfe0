"""Latency of a line through the `tolvimer` filter in a pipe, as in
`tail -f app.log | tolvimer | grep panic`.

Starts `python -m tolvimer_tools` with a pipe on each side, then, line
after line, writes one line with a symbol and waits until its demangled
form comes out of the other end, with the input left open. Reports the
median and the largest latency (the first line's includes the start-up of
the command), or that the line was still held back after
`--timeout` seconds (it then comes out only when the input is closed), for
the filter without options and with `--line-buffered`.

    python -m bench.pipe_latency [--lines 50] [--timeout 3] [--python PYTHON ...]

Each `--python` names the interpreter of an environment where tolvimer is
installed (default: the running one); give two, an old install and a new
one, to compare them in one run. POSIX only.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import time

LINE = (
    b"[2026-05-04T10:21:07Z ERROR app] panicked in _ZN4core9panicking5panic17h0123456789abcdefE\n"
)
EXPECTED = b"[2026-05-04T10:21:07Z ERROR app] panicked in core::panicking::panic\n"


def read_line(fd, deadline):
    """Reads from `fd` up to a line feed; returns the bytes, or None at the
    deadline."""
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.perf_counter()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return data
        data += chunk
    return data


def latencies(python, options, lines, timeout):
    """The latency of each line in seconds, or None for a line held back."""
    process = subprocess.Popen(
        [python, "-m", "tolvimer_tools"] + options,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    found = []
    try:
        fd = process.stdout.fileno()
        for _ in range(lines):
            start = time.perf_counter()
            process.stdin.write(LINE)
            process.stdin.flush()
            line = read_line(fd, start + timeout)
            if line is None:
                found.append(None)
                break
            if line != EXPECTED:
                sys.exit("unexpected output: {!r}".format(line))
            found.append(time.perf_counter() - start)
        process.stdin.close()
        process.stdout.read()
        process.wait()
    finally:
        process.kill()
        process.wait()
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=50, help="lines sent (default 50)")
    parser.add_argument(
        "--timeout",
        type=float,
        default=3.0,
        help="seconds after which a line counts as held back (default 3)",
    )
    parser.add_argument(
        "--python",
        action="append",
        help="the interpreter of an environment with tolvimer installed (repeatable; "
        "default: this one)",
    )
    args = parser.parse_args()
    for python in args.python or [sys.executable]:
        print(python)
        for options in ([], ["--line-buffered"]):
            found = latencies(python, options, args.lines, args.timeout)
            name = " ".join(["tolvimer"] + options)
            if None in found:
                print(
                    "  {:26} line {} still held back after {:.1f} s".format(
                        name, len(found), args.timeout
                    )
                )
            else:
                print(
                    "  {:26} {} lines: median {:6.2f} ms, largest {:6.2f} ms".format(
                        name,
                        len(found),
                        statistics.median(found) * 1e3,
                        max(found) * 1e3,
                    )
                )


if __name__ == "__main__":
    main()
