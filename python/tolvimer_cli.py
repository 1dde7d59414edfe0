"""The `tolvimer` command: demangles Rust symbols given as arguments or
found in a text.

With SYMBOL arguments each argument is demangled on its own and printed on a
line of its own. Without them the command is a filter: it copies its input
(stdin or -i FILE) to its output (stdout or -o FILE) and replaces every Rust
symbol it finds in the text by its demangled form. Everything else is copied
byte for byte, including bytes that are not valid UTF-8.

The filter works on bytes. A candidate is a run of symbol characters that
begins with a legacy prefix (`_ZN`, `ZN`, `__ZN`) or a v0 prefix (`_R`, `R`,
`__R` followed by an upper-case letter that can begin a path: `C`, `I`, `M`,
`N`, `X` or `Y`) at the start of a token, that is at
the start of the text or after a character that cannot occur in a symbol
name. Only the candidate, which is ASCII, is decoded and handed to
`tolvimer.demangle`; a candidate that cannot be demangled is tried again
without a trailing `@...` or `.suffix` part and otherwise left as it is, and
so is one whose name demangles to nothing.
"""

import argparse
import io
import os
import re
import sys
from typing import BinaryIO, Callable, Dict, Iterator, List, Optional, Sequence

from tolvimer import DemangleError, demangle

__all__ = ["filter_stream", "main"]

# Characters that make up a name: a candidate begins only where the preceding
# character is not one of these, so that `_R`, `ZN` or `$RF$` inside another
# word or inside a legacy name is never taken for the start of a symbol.
_NAME_CHARS = rb"A-Za-z0-9_$."

# The part of a legacy name up to its first dot, after the `Z`: `N`, then the
# length of the first element or the closing `E`. Element texts hold escapes
# between `$` signs and `..` for `::`, so the rest of a legacy name is matched
# by the suffix characters below, which include `$` and `.`.
_LEGACY_NAME = rb"N[0-9E][A-Za-z0-9_$]*"

# A v0 name: after the prefix, a tag that can begin a path (a crate root,
# a nested path, an implementation or a generic instantiation; a
# back-reference cannot come first), then only ASCII letters, digits and `_`.
_V0_NAME = rb"[CIMNXY][A-Za-z0-9_]*"

# The text after the first dot: the rest of a legacy name, a `.llvm.` suffix
# (upper-case hexadecimal digits and `@`), or a trailing text such as `.cold`
# or `.constprop.0`. Of the visible ASCII characters that the demangler
# accepts here, those that usually end a symbol in running text are left out:
# brackets, quotes, `+` (`+0x1f` offsets), `,` `;` `:` `=` `|` `/` and `\`.
_SUFFIX = rb"(?:\.[A-Za-z0-9_$.@!#%&*?^~-]*)?"


def _token_start(char: bytes) -> bytes:
    # The first character comes first and the look-behind second, so that the
    # pattern begins with a set of literal characters, which lets the regular
    # expression engine skip quickly to the next `_`, `Z` or `R`.
    return char + rb"(?<![" + _NAME_CHARS + rb"]" + char + rb")"


_CANDIDATE = re.compile(
    rb"(?:"
    + _token_start(b"_") + rb"_?(?:Z" + _LEGACY_NAME + rb"|R" + _V0_NAME + rb")"
    + rb"|" + _token_start(b"Z") + _LEGACY_NAME
    + rb"|" + _token_start(b"R") + _V0_NAME
    + rb")"
    + _SUFFIX
)

# Where a shorter extent of a failed candidate may end: before an `@` (as in
# `_ZN3foo..barE@plt`) or before a dot. Only the last few are tried.
_CUT_CHARS = re.compile(rb"[.@]")
_MAX_CUTS = 8

# Candidates already seen, with their replacements; backtraces and profiles
# repeat the same symbols many times. The cache is emptied when it is full.
_CACHE_LIMIT = 1 << 16

# The amount read at a time, and the length after which a line without a
# line break is cut at its last blank, which no symbol contains.
_READ_SIZE = 1 << 20
_LONG_LINE = 1 << 20


def _cut_points(candidate: bytes) -> Iterator[int]:
    """Yields the ends of the shorter extents of `candidate`, longest first."""
    cuts = [match.start() for match in _CUT_CHARS.finditer(candidate, 2)]
    return reversed(cuts[-_MAX_CUTS:])


def _demangle_name(text: str, include_hash: bool) -> Optional[bytes]:
    """Returns the demangled form of `text`, or None when `text` does not
    demangle or its name demangles to nothing (as `_ZNE` does, or a legacy
    name made of a hash element alone), which is not worth a replacement."""
    try:
        demangled = demangle(text, include_hash=include_hash)
    except DemangleError:
        return None
    if not demangled or (demangled[0] == "." and text.endswith(demangled)):
        return None
    return demangled.encode("utf-8")


def _demangle_candidate(candidate: bytes, include_hash: bool) -> bytes:
    """Returns the replacement of one candidate found in a text."""
    text = candidate.decode("ascii")
    demangled = _demangle_name(text, include_hash)
    if demangled is not None:
        return demangled
    for end in _cut_points(candidate):
        demangled = _demangle_name(text[:end], include_hash)
        if demangled is not None:
            return demangled + candidate[end:]
    return candidate


def _replacer(include_hash: bool) -> Callable[["re.Match[bytes]"], bytes]:
    cache: Dict[bytes, bytes] = {}

    def replace(match: "re.Match[bytes]") -> bytes:
        candidate = match.group()
        replacement = cache.get(candidate)
        if replacement is None:
            replacement = _demangle_candidate(candidate, include_hash)
            if len(cache) >= _CACHE_LIMIT:
                cache.clear()
            cache[candidate] = replacement
        return replacement

    return replace


def filter_stream(
    source: BinaryIO,
    sink: BinaryIO,
    *,
    include_hash: bool = False,
    flush_lines: bool = False,
) -> None:
    """Copies `source` to `sink`, demangling the Rust symbols in the text.

    Input is processed as soon as it arrives, a run of complete lines at a
    time, so the filter works in a pipe. With `flush_lines`, `sink` is flushed
    after every such run.
    """
    substitute = _CANDIDATE.sub
    replace = _replacer(include_hash)
    read = getattr(source, "read1", source.read)
    held: List[bytes] = []  # the start of a line whose end has not arrived
    held_size = 0
    while True:
        data: bytes = read(_READ_SIZE)
        if not data:
            break
        end = data.rfind(b"\n") + 1
        if end == 0 and held_size + len(data) > _LONG_LINE:
            end = max(data.rfind(b" "), data.rfind(b"\t")) + 1
        if end == 0:
            held.append(data)
            held_size += len(data)
            continue
        if held:
            held.append(data[:end])
            chunk = b"".join(held)
            held.clear()
        else:
            chunk = data[:end] if end < len(data) else data
        sink.write(substitute(replace, chunk))
        if flush_lines:
            sink.flush()
        held_size = len(data) - end
        if held_size:
            held.append(data[end:])
    if held:
        sink.write(substitute(replace, b"".join(held)))
    sink.flush()


def _demangle_argument(symbol: str, include_hash: bool) -> str:
    """Returns the demangled form of `symbol` or raises DemangleError."""
    try:
        symbol.encode("utf-8")
    except UnicodeEncodeError:
        # Bytes of the command line that are not UTF-8 cannot form a Rust
        # symbol (and demangle() would refuse to encode them).
        raise DemangleError("not a valid Rust mangled symbol: " + symbol) from None
    return demangle(symbol, include_hash=include_hash)


def _demangle_arguments(
    symbols: Sequence[str], sink: BinaryIO, *, include_hash: bool, strict: bool
) -> int:
    status = 0
    for symbol in symbols:
        try:
            line = _demangle_argument(symbol, include_hash).encode("utf-8")
        except DemangleError as error:
            if strict:
                sink.flush()
                print("tolvimer: {}".format(error), file=sys.stderr, flush=True)
                status = 1
                continue
            line = os.fsencode(symbol)
        sink.write(line + b"\n")
    sink.flush()
    return status


_DESCRIPTION = """\
Demangle Rust symbol names (legacy `_ZN...E` and v0 `_R...`).

With SYMBOL arguments, print the demangled form of each on a line of its own;
an argument that is not a Rust symbol is printed unchanged (with --strict it
is reported on stderr instead). Without SYMBOL arguments, copy the input to
the output line by line and replace every Rust symbol found in the text by
its demangled form; everything else, invalid UTF-8 included, is copied byte
for byte.
"""

_EPILOG = """\
examples:
  tolvimer _ZN4core9panicking5panic17h0123456789abcdefE
      prints core::panicking::panic
  tolvimer --include-hash _ZN4core9panicking5panic17h0123456789abcdefE
      prints core::panicking::panic::h0123456789abcdef
  perf script | tolvimer | less
  tolvimer -i crash.log -o crash-demangled.log

exit status:
  0    success
  1    --strict: at least one SYMBOL could not be demangled (the others
       are still printed)
  2    usage error, or an input or output file could not be used
  141  the output pipe was closed by its reader (as with `| head`)
"""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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
        help="flush the output after every line even when it is not a "
        "terminal (it always is flushed for a terminal)",
    )
    return parser


def _is_standard(path: Optional[str]) -> bool:
    return path is None or path == "-"


def _same_file(input_path: Optional[str], output_path: Optional[str]) -> bool:
    if input_path is None or output_path is None:
        return False
    if _is_standard(input_path) or _is_standard(output_path):
        return False
    try:
        return os.path.samefile(input_path, output_path)
    except OSError:
        return False


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command with `argv` (default: the command line); returns the
    exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.symbols and args.input is not None:
        parser.error("-i/--input cannot be combined with SYMBOL arguments")
    if args.strict and not args.symbols:
        parser.error("--strict applies to SYMBOL arguments only")
    if _same_file(args.input, args.output):
        parser.error("the output file is the input file")

    opened: List[BinaryIO] = []
    try:
        try:
            source: Optional[BinaryIO] = None
            if not args.symbols:
                source = sys.stdin.buffer
                if not _is_standard(args.input):
                    source = open(args.input, "rb")
                    opened.append(source)
            sink: BinaryIO = sys.stdout.buffer
            if not _is_standard(args.output):
                sink = open(args.output, "wb")
                opened.append(sink)
            elif isinstance(sink, io.RawIOBase):
                # Python leaves stdout unbuffered when it is a terminal; a
                # raw write may take only part of the data.
                sink = io.BufferedWriter(sink)
        except OSError as error:
            print("tolvimer: " + _describe(error), file=sys.stderr)
            return 2
        try:
            if source is None:
                return _demangle_arguments(
                    args.symbols,
                    sink,
                    include_hash=args.include_hash,
                    strict=args.strict,
                )
            filter_stream(
                source,
                sink,
                include_hash=args.include_hash,
                flush_lines=args.line_buffered or sink.isatty(),
            )
            return 0
        except BrokenPipeError:
            # The reader of the output went away (as with `| head`): stop
            # quietly, as a filter killed by SIGPIPE would.
            _silence_stdout()
            return 141
        except OSError as error:
            print("tolvimer: " + _describe(error), file=sys.stderr)
            return 2
    except KeyboardInterrupt:
        return 130
    finally:
        for file in opened:
            try:
                file.close()
            except OSError:
                pass


def _describe(error: OSError) -> str:
    if error.filename is not None:
        return "{}: {}".format(error.filename, error.strerror or error)
    return str(error)


def _silence_stdout() -> None:
    # Python flushes stdout once more at exit; point it at the null device so
    # that this flush cannot fail again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
