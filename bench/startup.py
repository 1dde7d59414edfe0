"""Start-up cost of the `tolvimer` command, against `python -c pass`.

Runs each command many times, taking turns so that a change in the load of
the machine affects them alike, and reports per command the median CPU time
of the child (user and system, from wait4: what a busy machine disturbs
least), the median wall time, and both as a ratio to `python -c pass` of the
same interpreter. The commands, with stdin and stdout on the null device:

- `python -c pass`, the floor;
- `tolvimer SYMBOL` and `tolvimer < /dev/null`: the console script that the
  installer wrote next to the interpreter (its launcher's own imports
  count);
- `python -m tolvimer_tools SYMBOL` and `python -m tolvimer_tools < /dev/null`;
- for reference, what the console script costs apart from its launcher:
  `python -c "import re"`, the first line of the launcher that pip writes
  (pip 23.2 and 26.3 alike), and the command run by a launcher that
  imports nothing but sys, with a SYMBOL and on empty input.

    python -m bench.startup [--runs 200] [--python PYTHON ...]

Each `--python` names the interpreter of an environment where tolvimer is
installed (default: the running one); give two, an old install and a new
one, to compare them in one run. POSIX only.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

SYMBOL = "_ZN4core9panicking5panic17h0123456789abcdefE"


# A launcher that imports nothing but what the command needs.
MINIMAL_LAUNCHER = "import sys; from tolvimer_tools import main; sys.exit(main())"


def commands(python):
    """(name, argv) of the commands for the environment of `python`."""
    found = [("python -c pass", [python, "-c", "pass"])]
    script = shutil.which("tolvimer", path=os.path.dirname(python))
    if script is not None:
        found.append(("tolvimer SYMBOL", [script, SYMBOL]))
        found.append(("tolvimer < /dev/null", [script]))
    found.append(("python -m tolvimer_tools SYMBOL", [python, "-m", "tolvimer_tools", SYMBOL]))
    found.append(("python -m tolvimer_tools < /dev/null", [python, "-m", "tolvimer_tools"]))
    found.append(("python -c 'import re'", [python, "-c", "import re"]))
    found.append(("minimal launcher SYMBOL", [python, "-c", MINIMAL_LAUNCHER, SYMBOL]))
    found.append(("minimal launcher < /dev/null", [python, "-c", MINIMAL_LAUNCHER]))
    return found


def run_once(argv):
    """Runs `argv` with stdin and stdout on the null device; returns its CPU
    time (user + system) and wall time in seconds."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("{} failed with status {}".format(argv, os.waitstatus_to_exitcode(status)))
    return usage.ru_utime + usage.ru_stime, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=200, help="runs of each command (default 200)")
    parser.add_argument(
        "--python",
        action="append",
        help="the interpreter of an environment with tolvimer installed (repeatable; "
        "default: this one)",
    )
    args = parser.parse_args()
    pythons = args.python or [sys.executable]
    table = [(python, name, argv) for python in pythons for name, argv in commands(python)]
    cpu = [[] for _ in table]
    wall = [[] for _ in table]
    for _, _, argv in table:
        run_once(argv)  # warm the page cache
    for _ in range(args.runs):
        for index, (_, _, argv) in enumerate(table):
            seconds, elapsed = run_once(argv)
            cpu[index].append(seconds)
            wall[index].append(elapsed)

    print("{} runs of each command; medians; ratios to `python -c pass`".format(args.runs))
    base = {}
    for index, (python, name, _) in enumerate(table):
        cpu_ms = statistics.median(cpu[index]) * 1e3
        wall_ms = statistics.median(wall[index]) * 1e3
        if python not in base:
            base[python] = (cpu_ms, wall_ms)
            print(python)
        base_cpu, base_wall = base[python]
        print(
            "  {:38} cpu {:6.1f} ms {:5.2f}x   wall {:6.1f} ms {:5.2f}x".format(
                name, cpu_ms, cpu_ms / base_cpu, wall_ms, wall_ms / base_wall
            )
        )


if __name__ == "__main__":
    main()
