"""The command `tolvimer`: option parsing, files and exit statuses.

Start-up time matters for a command that is often run on one symbol, so
this module imports nothing at start-up beyond what the interpreter has
loaded already (io, os, sys) and the extension module. The usual command lines are parsed by hand; argparse is
imported only for help, usage errors and the less common spellings of the
options (abbreviations, `--input=FILE`, `--`), which it parses in the same
way. The engine of the filter (the extension module tolvimer_tools._scan) is
loaded only when there is text to filter.
"""

from __future__ import annotations

import io
import os
import sys

from tolvimer import DemangleError, demangle

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import BinaryIO, List, Optional, Sequence

    from _typeshed import SupportsWrite


class _Options:
    """The parsed command line."""

    __slots__ = (
        "symbols",
        "include_hash",
        "shorten",
        "strict",
        "input",
        "output",
        "line_buffered",
        "version",
    )

    def __init__(self) -> None:
        self.symbols: List[str] = []
        self.include_hash = False
        self.shorten = False
        self.strict = False
        self.input: Optional[str] = None
        self.output: Optional[str] = None
        self.line_buffered = False
        self.version = False


_FLAGS = {
    "--include-hash": "include_hash",
    "--shorten": "shorten",
    "--strict": "strict",
    "--line-buffered": "line_buffered",
    "--version": "version",
}
_VALUES = {"-i": "input", "--input": "input", "-o": "output", "--output": "output"}


def _parse_simple(argv: Sequence[str]) -> Optional[_Options]:
    """Parses a command line made of the exact option names, their values
    and one run of SYMBOL arguments; returns None for anything else, which
    is left to argparse."""
    options = _Options()
    symbols_ended = False
    index = 0
    while index < len(argv):
        argument = argv[index]
        index += 1
        if argument.startswith("-") and argument != "-":
            if options.symbols:
                symbols_ended = True
            flag = _FLAGS.get(argument)
            if flag is not None:
                setattr(options, flag, True)
                continue
            value_name = _VALUES.get(argument)
            if value_name is None or index == len(argv):
                return None
            value = argv[index]
            index += 1
            if value.startswith("-") and value != "-":
                return None
            setattr(options, value_name, value)
        elif symbols_ended:
            # argparse takes SYMBOL arguments in one run only.
            return None
        else:
            options.symbols.append(argument)
    return options


_DESCRIPTION = """\
Demangle Rust symbol names (legacy `_ZN...E` and v0 `_R...`).

With SYMBOL arguments, print the demangled form of each on a line of its own;
an argument that is not a Rust symbol is printed unchanged (shortened with
--shorten; with --strict it is reported on stderr instead). Without SYMBOL arguments, copy the input to
the output and replace every Rust symbol found in the text by its demangled
form; everything else, invalid UTF-8 included, is copied byte for byte.
"""

_EPILOG = """\
examples:
  tolvimer _ZN4core9panicking5panic17h0123456789abcdefE
      prints core::panicking::panic
  tolvimer --include-hash _ZN4core9panicking5panic17h0123456789abcdefE
      prints core::panicking::panic::h0123456789abcdef
  perf script --no-demangle | tolvimer | less
  objdump -d --no-show-raw-insn target/release/app | tolvimer
  tolvimer --shorten -i backtrace-full.txt -o backtrace-short.txt

exit status:
  0    success
  1    --strict: at least one SYMBOL could not be demangled (the others
       are still printed)
  2    usage error, an input or output file could not be opened, read or
       written (a full disk, say), or a standard stream that is needed is
       closed
  141  the output pipe was closed by its reader (as with `| head`)
"""


def _parser() -> argparse.ArgumentParser:
    import argparse

    class Parser(argparse.ArgumentParser):
        def print_help(self, file: Optional[SupportsWrite[str]] = None) -> None:
            # argparse ignores an OSError of this write, which would leave
            # `--help > /dev/full` quiet and successful; here it reaches
            # run(), as the flush of the rest does.
            file = file or sys.stdout
            if file is not None:
                file.write(self.format_help())

    parser = Parser(
        prog="tolvimer",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "symbols",
        nargs="*",
        metavar="SYMBOL",
        help="a mangled name to demangle; without any, filter the input",
    )
    parser.add_argument(
        "--include-hash",
        action="store_true",
        help="keep the legacy hash, the v0 crate disambiguators and the "
        "types of v0 integer constants (the plain form)",
    )
    parser.add_argument(
        "--shorten",
        action="store_true",
        help="also shorten names that are already demangled: remove the "
        "'::h' and 16 hex digits of legacy names and the '[hex]' "
        "disambiguators of crate roots, as in RUST_BACKTRACE=full output",
    )
    parser.add_argument(
        "--strict",
        action="store_true",
        help="report a SYMBOL that cannot be demangled on stderr, with the "
        "reason, and exit with status 1 after the others",
    )
    parser.add_argument(
        "-i",
        "--input",
        metavar="FILE",
        help="filter FILE instead of stdin ('-' is stdin)",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write to FILE instead of stdout ('-' is stdout)",
    )
    parser.add_argument(
        "--line-buffered",
        action="store_true",
        help="write the output out after each line even while more input is "
        "waiting (a terminal always gets each line at once; otherwise the "
        "output is written out whenever the input pauses)",
    )
    parser.add_argument(
        "--version",
        action="store_true",
        help="print the version of tolvimer and exit",
    )
    return parser


def _parse(argv: Sequence[str]) -> _Options:
    options = _parse_simple(argv)
    if options is None:
        options = _Options()
        _parser().parse_args(argv, namespace=options)
    return options


def _usage_problem(options: _Options) -> Optional[str]:
    if options.symbols and options.input is not None:
        return "-i/--input cannot be combined with SYMBOL arguments"
    if options.strict and not options.symbols:
        return "--strict applies to SYMBOL arguments only"
    if options.shorten and options.include_hash:
        return "--shorten cannot be combined with --include-hash"
    if _same_file(options.input, options.output):
        return "the output file is the input file"
    return None


def _is_standard(path: Optional[str]) -> bool:
    return path is None or path == "-"


def _same_file(input_path: Optional[str], output_path: Optional[str]) -> bool:
    if _is_standard(input_path) or _is_standard(output_path):
        return False
    assert input_path is not None and output_path is not None
    try:
        return os.path.samefile(input_path, output_path)
    except OSError:
        return False


def _report(message: str) -> None:
    stderr = sys.stderr
    if stderr is not None:
        try:
            stderr.write("tolvimer: " + message + "\n")
            stderr.flush()
        except (OSError, ValueError):
            pass


def _describe(error: OSError) -> str:
    if error.filename is not None:
        return "{}: {}".format(error.filename, error.strerror or error)
    return str(error)


def _print_version() -> int:
    from importlib.metadata import PackageNotFoundError, version

    try:
        text = "tolvimer {}\n".format(version("tolvimer"))
    except PackageNotFoundError:
        _report("the version is unknown: the tolvimer distribution is not installed")
        return 2
    if sys.stdout is None:
        _report("standard output is closed")
        return 2
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        return _write_failed(error, _STDOUT, True)
    return 0


def _demangle_argument(symbol: str, include_hash: bool) -> str:
    """Returns the demangled form of `symbol` or raises DemangleError."""
    try:
        symbol.encode("utf-8")
    except UnicodeEncodeError:
        # Bytes of the command line that are not UTF-8 cannot form a Rust
        # symbol (and demangle() would refuse to encode them).
        raise DemangleError("not a valid Rust mangled symbol: " + symbol) from None
    return demangle(symbol, include_hash=include_hash)


def _demangle_arguments(symbols: Sequence[str], sink: BinaryIO, options: _Options) -> int:
    status = 0
    for symbol in symbols:
        try:
            line = _demangle_argument(symbol, options.include_hash).encode("utf-8")
        except DemangleError as error:
            if options.strict:
                sink.flush()
                _report(str(error))
                status = 1
                continue
            line = os.fsencode(symbol)
            if options.shorten:
                from ._text import shorten

                line = shorten(line)
        sink.write(line + b"\n")
    sink.flush()
    return status


def _silence_stdout() -> None:
    # Python flushes stdout once more at exit; point it at the null device so
    # that this flush cannot fail again.
    if sys.stdout is None:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


# The names of the standard streams in messages.
_STDIN = "<stdin>"
_STDOUT = "<stdout>"


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _write_failed(error: OSError, name: str, is_stdout: bool) -> int:
    """Reports a failed write of the output `name` (or a closed pipe,
    quietly) and returns the exit status."""
    if is_stdout:
        _silence_stdout()
    if isinstance(error, BrokenPipeError):
        # The reader of the output went away (as with `| head`): stop
        # quietly, as a filter killed by SIGPIPE would.
        return 141
    _report("error writing to {}: {}".format(name, _reason(error)))
    return 2


class _ReadError(Exception):
    """An OSError of a read of the input named `name`."""

    def __init__(self, name: str, error: OSError) -> None:
        super().__init__(name, error)
        self.name = name
        self.error = error


class _Input:
    """The input of the filter, for filter_stream: its reads, with an
    OSError turned into a _ReadError that names the input (any other OSError
    of the filter is then one of the output)."""

    __slots__ = ("_stream", "_read", "_name")

    def __init__(self, stream: BinaryIO, name: str) -> None:
        self._stream = stream
        self._read = getattr(stream, "read1", None) or stream.read
        self._name = name

    def read(self, size: int = -1) -> bytes:
        try:
            return self._read(size)
        except BlockingIOError:
            # No data yet on a non-blocking input: filter_stream waits.
            raise
        except OSError as error:
            raise _ReadError(self._name, error) from error

    read1 = read

    def fileno(self) -> int:
        return self._stream.fileno()


def _exit_status(stop: SystemExit) -> int:
    """The exit status of a SystemExit that argparse raised after printing
    the help or a usage error; what it printed on stdout is flushed."""
    code = stop.code
    status = code if isinstance(code, int) else 0 if code is None else 2
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except OSError as error:
            return _write_failed(error, _STDOUT, True)
    return status


def run(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command with `argv` (default: the command line); returns the
    exit status, also for `--help` and usage errors (argparse prints the
    usage on stderr; the status is 2)."""
    if argv is None:
        argv = sys.argv[1:]
    if sys.stderr is None:
        # argparse writes its messages to sys.stderr without checking it.
        sys.stderr = open(os.devnull, "w")
    try:
        options = _parse(argv)
        if options.version:
            return _print_version()
        problem = _usage_problem(options)
        if problem is not None:
            _parser().error(problem)
    except SystemExit as stop:
        return _exit_status(stop)
    except OSError as error:
        # Writing the help failed.
        return _write_failed(error, _STDOUT, True)

    opened: List[BinaryIO] = []
    wrapper: Optional[io.BufferedWriter] = None
    try:
        try:
            source: Optional[BinaryIO] = None
            input_name = _STDIN
            if not options.symbols:
                if not _is_standard(options.input):
                    assert options.input is not None
                    source = open(options.input, "rb")
                    opened.append(source)
                    input_name = options.input
                elif sys.stdin is None:
                    _report("standard input is closed")
                    return 2
                else:
                    source = sys.stdin.buffer
            output_name = _STDOUT
            if not _is_standard(options.output):
                assert options.output is not None
                sink: BinaryIO = open(options.output, "wb")
                opened.append(sink)
                output_name = options.output
            elif sys.stdout is None:
                _report("standard output is closed")
                return 2
            else:
                sink = sys.stdout.buffer
                if isinstance(sink, io.RawIOBase):
                    # Python leaves stdout unbuffered with -u; a raw write
                    # may take only part of the data. The wrapper is
                    # detached at the end, so that it does not close stdout.
                    sink = wrapper = io.BufferedWriter(sink)
        except OSError as error:
            _report(_describe(error))
            return 2
        try:
            if source is None:
                status = _demangle_arguments(options.symbols, sink, options)
            else:
                from . import filter_stream

                filter_stream(
                    _Input(source, input_name),
                    sink,
                    include_hash=options.include_hash,
                    shorten=options.shorten,
                    flush_lines=options.line_buffered or sink.isatty(),
                )
                status = 0
            if sink in opened:
                # Closed here, so that an error of its last write is reported.
                opened.remove(sink)
                sink.close()
            return status
        except _ReadError as failure:
            _report("error reading {}: {}".format(failure.name, _reason(failure.error)))
            return 2
        except OSError as error:
            return _write_failed(error, output_name, output_name == _STDOUT)
    except KeyboardInterrupt:
        return 130
    finally:
        if wrapper is not None:
            try:
                wrapper.detach()
            except (OSError, ValueError):
                pass
        for file in opened:
            try:
                file.close()
            except OSError:
                pass
