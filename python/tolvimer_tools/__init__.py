"""The tools around the demangler: the Rust symbols inside a text, whole
lists of names, and the `tolvimer` command.

`tolvimer.demangle` takes one symbol; the functions here find the symbols
inside a text (a backtrace, a profile, a log, disassembly) and replace each
by its demangled form, copying everything else unchanged:

- `demangle_text` rewrites a `str`;
- `demangle_bytes` rewrites `bytes`, copying bytes that are not valid
  UTF-8 as they are;
- `filter_stream` copies a binary stream to another, a piece at a time, in
  constant memory.

`demangle_many` demangles a whole list of names (a symbol table, the frames
of a profile) in one call, each name on its own, as `tolvimer.demangle`
does, keeping the names that are not Rust symbols.

All three take the same keyword-only options: `include_hash=True` selects
the plain form of the demangled names, as `tolvimer.demangle` does, and
`shorten=True` also shortens names that were already demangled before,
removing the hashes of legacy names (`::h` and 16 hexadecimal digits) and
the disambiguators of crate roots (`[` hexadecimal digits `]`).

`main` runs the command `tolvimer` (also `python -m tolvimer_tools`).
`__version__` is the version of the installed distribution `tolvimer`.

Which text is taken for a symbol, and exactly what `shorten` removes: the
sections "Which text is taken for a symbol" and "Shortening names that are
already demangled" of docs/cli.md, the one place that states those rules.
The Python API is described in docs/python.md.

A run of more than 1 MiB (MAX_RUN bytes) of characters that can form a
symbol, with no blank or other separator in it, is copied unchanged.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Protocol, Sequence

    # Any object with the buffer protocol (collections.abc.Buffer from
    # Python 3.12 on); type checkers know it whatever the version.
    from _typeshed import ReadableBuffer as Buffer

    from ._batch import demangle_many as demangle_many

    __version__: str
    from ._text import Rewriter

    class _Source(Protocol):
        def read(self, size: int = ..., /) -> bytes: ...

    class _Sink(Protocol):
        def write(self, data: bytes, /) -> object: ...

        def flush(self) -> object: ...


__all__ = [
    "MAX_RUN",
    "demangle_bytes",
    "demangle_many",
    "demangle_text",
    "filter_stream",
    "main",
]

if not TYPE_CHECKING:

    def __getattr__(name):
        # demangle_many lives in ._batch, imported on first use so that the
        # command does not load it; the version is read from the installed
        # distribution's metadata on first use, so that importlib.metadata
        # is not loaded at start-up.
        if name == "demangle_many":
            from ._batch import demangle_many

            globals()[name] = demangle_many
            return demangle_many
        if name == "__version__":
            from importlib.metadata import PackageNotFoundError, version

            try:
                value = version("tolvimer")
            except PackageNotFoundError:
                raise AttributeError(
                    "tolvimer_tools.__version__ is unknown: the tolvimer distribution is "
                    "not installed"
                ) from None
            globals()[name] = value
            return value
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


MAX_RUN = 1 << 20
"""The length of the longest run of symbol characters that is searched for
symbols; a longer one is copied unchanged."""


def _check_options(function: str, include_hash: object, shorten: bool) -> bool:
    """Checks the options and returns `include_hash` as a bool: it is taken
    as `tolvimer.demangle` takes it (True or False, or a NumPy boolean),
    with the same TypeError."""
    if type(include_hash) is bool:
        hashed = include_hash
    else:
        # Other values (NumPy booleans, and the refused ones with their
        # message) through the conversion of the extension modules; a bool
        # does not need it, so that empty input does not load the engine.
        from ._scan import convert_include_hash

        hashed = convert_include_hash(include_hash)
    if not isinstance(shorten, bool):
        raise TypeError(
            "{}() argument 'shorten' must be True or False, not {}".format(
                function, type(shorten).__name__
            )
        )
    if hashed and shorten:
        raise ValueError("{}(): include_hash and shorten cannot both be true".format(function))
    return hashed


_rewriters: "dict[tuple[bool, bool], Rewriter]" = {}


def _rewriter(include_hash: bool, shorten: bool) -> Rewriter:
    """The rewriter for these options, shared by the calls of the text
    functions so that they share its cache."""
    rewriter = _rewriters.get((include_hash, shorten))
    if rewriter is None:
        from ._text import new_rewriter

        rewriter = _rewriters.setdefault(
            (include_hash, shorten), new_rewriter(include_hash, shorten)
        )
    return rewriter


def demangle_bytes(data: Buffer, *, include_hash: bool = False, shorten: bool = False) -> bytes:
    """Returns `data` with every Rust symbol in it replaced by its demangled
    form (UTF-8 encoded).

    `data` is any object with the buffer protocol: `bytes`, `bytearray`,
    `memoryview` (a non-contiguous one is copied first), `array.array`,
    `mmap.mmap`; its bytes are read as they are laid out in memory, a piece
    at a time, so that a mapped file is not copied whole.

    Everything else is kept byte for byte, including bytes that are not
    valid UTF-8 and line endings. With `shorten=True`, names that were
    already demangled lose their legacy hash and the disambiguators of
    their crate roots. `include_hash` is taken as `tolvimer.demangle` takes
    it (True or False, or a NumPy boolean), `shorten` must be True or False,
    and they cannot both be true.

    >>> demangle_bytes(b"  401234: call 401000 <_RNvC3foo3bar@plt>")
    b'  401234: call 401000 <foo::bar@plt>'
    """
    include_hash = _check_options("demangle_bytes", include_hash, shorten)
    from ._text import rewrite_stream, view_reader

    out: "list[bytes]" = []
    rewriter = _rewriter(include_hash, shorten)
    if type(data) is bytes:
        from io import BytesIO

        rewrite_stream(BytesIO(data).read, out.append, rewriter)
        return b"".join(out)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(
            "demangle_bytes() argument must be a bytes-like object, not " + type(data).__name__
        ) from None
    with view:
        if not view.c_contiguous:
            with memoryview(view.tobytes()) as copy:
                rewrite_stream(view_reader(copy), out.append, rewriter)
        else:
            with view.cast("B") as flat:
                rewrite_stream(view_reader(flat), out.append, rewriter)
    return b"".join(out)


def demangle_text(text: str, *, include_hash: bool = False, shorten: bool = False) -> str:
    """Returns `text` with every Rust symbol in it replaced by its demangled
    form; everything else is kept as it is.

    The options are those of `demangle_bytes`. Lone surrogates, such as
    those that the `surrogateescape` error handler makes of undecodable
    bytes, are kept too.

    >>> demangle_text("_ZN4boom5parse17hdc84f4275978761bE+0x1f")
    'boom::parse+0x1f'
    >>> demangle_text("boom::parse::hdc84f4275978761b", shorten=True)
    'boom::parse'
    """
    include_hash = _check_options("demangle_text", include_hash, shorten)
    if not isinstance(text, str):
        raise TypeError("demangle_text() argument must be str, not " + type(text).__name__)
    data = text.encode("utf-8", "surrogatepass")
    return demangle_bytes(data, include_hash=include_hash, shorten=shorten).decode(
        "utf-8", "surrogatepass"
    )


def filter_stream(
    source: _Source,
    sink: _Sink,
    *,
    include_hash: bool = False,
    shorten: bool = False,
    flush_lines: bool = False,
) -> None:
    """Copies the binary stream `source` to the binary stream `sink`,
    demangling the Rust symbols in the text, and flushes `sink` at the end.

    `source` needs a `read(size)` method that returns bytes (and an empty
    bytes object at the end), `sink` `write(bytes)` and `flush()`: binary
    files, `sys.stdin.buffer`, `io.BytesIO` and sockets' `makefile("rb")`
    all do. When `source` has `read1`, as buffered binary files do, input is
    processed as soon as it arrives, so the function works in a pipe: each
    piece written ends with the last complete line that has arrived, or
    inside a line with its last separator. Memory use is bounded whatever
    the length of the lines. The other options are those of
    `demangle_bytes`.

    Before it waits for input, `sink` is flushed (when anything was written
    since its last flush): when the `fileno()` of `source` has no data
    ready, and when `source` says that it has none yet. So the output of a
    filter in a pipe never waits behind input that has not arrived, while a
    source that keeps up is copied in large writes. With
    `flush_lines=True`, `sink` is also flushed after each piece.

    Non-blocking streams work. A read that returns None or raises
    `BlockingIOError` means "no data yet", never the end: `filter_stream`
    waits until the `fileno()` of `source` is readable, or, without one,
    tries again after a short pause (1 ms, doubling up to 50 ms); so does an
    empty read when the descriptor of `source` is non-blocking (a buffered
    reader returns b"" then), and only an empty read after that wait ends
    the input. A write that takes only part of its data (a smaller count;
    0; None from a raw stream, `io.RawIOBase`; `BlockingIOError`, with its
    `characters_written`) is completed: the rest is written again, as a
    `memoryview`, after waiting for the `fileno()` of `sink` to be writable
    when a write took nothing; a flush that raises `BlockingIOError` is
    tried again in the same way. Another sink that returns None from
    `write` has taken everything; a negative count raises ValueError.

    Text streams are refused with a TypeError: `io.StringIO`, `sys.stdin`
    and `sys.stdout` (pass `sys.stdin.buffer` and `sys.stdout.buffer`), and
    a source whose `read` returns `str`; `demangle_text` takes text. A
    source may return any bytes-like object. An OSError of `source` or
    `sink` (a full disk, a closed pipe) goes to the caller unchanged.
    """
    include_hash = _check_options("filter_stream", include_hash, shorten)
    if not isinstance(flush_lines, bool):
        raise TypeError(
            "filter_stream() argument 'flush_lines' must be True or False, not "
            + type(flush_lines).__name__
        )
    from io import TextIOBase

    for role, stream in (("source", source), ("sink", sink)):
        if isinstance(stream, TextIOBase):
            raise TypeError(
                "filter_stream needs binary streams: {} is a text stream ({}){}".format(
                    role,
                    type(stream).__name__,
                    "; use its .buffer" if hasattr(stream, "buffer") else "",
                )
            )
    from ._text import LazyRewriter, Sink, Source, new_rewriter, rewrite_stream

    output = Sink(sink)
    rewrite_stream(
        Source(source, output).read,
        output.write,
        LazyRewriter(lambda: new_rewriter(include_hash, shorten)),
        output.flush if flush_lines else None,
    )
    output.flush()


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command `tolvimer` with `argv` (default: the command line,
    without the program name) and returns its exit status."""
    from ._command import run

    return run(argv)
