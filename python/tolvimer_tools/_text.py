"""Finding the Rust symbols in a text and rewriting them.

The text is handled as bytes. Only the candidates, which are ASCII, are
decoded and handed to `tolvimer.demangle`; every other byte is copied as it
is. Streams are processed in pieces cut right after a separator, a byte that
no candidate and no shortened name can contain; the separator is kept as
the first byte of the next piece, so that what comes before a candidate is
always known, and a piece never ends inside a candidate.

The engine that finds and rewrites the candidates is NativeRewriter, the
extension module tolvimer_tools._scan (src/_scan/), built and installed with
the package; this module cuts the stream into pieces for it. The tests
hold it to a reference written with regular expressions
(tests/support/text_reference.py).

The command imports this module only when it has text to filter. The re
module is imported, and the pattern of `shorten` compiled, only when
`shorten` is first called (the re module keeps the pattern), which keeps
the start-up of the command short; the native engine needs neither.
"""

from __future__ import annotations

from . import MAX_RUN

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Iterator, Optional

    Write = Callable[[bytes], object]

# Shortening a name that a program has already demangled: the hash element
# that ends a legacy name, `::h` and 16 lower-case hexadecimal digits after
# the end of an element and not followed by more of a name, and the
# disambiguator of a crate root, 1 to 16 lower-case hexadecimal digits in
# brackets, right after a crate name that begins a path and right before
# `::`. `v[0]`, `m[1][2]` or `a::b[1]::c` stay as they are.
_SHORTEN = (
    rb"(?<=[A-Za-z0-9_}>\]])::h[0-9a-f]{16}(?![A-Za-z0-9_$]|::)"
    rb"|(?<![A-Za-z0-9_$.:])([A-Za-z_][A-Za-z0-9_]*)\[[0-9a-f]{1,16}\](?=::)"
)


def shorten(data: bytes) -> bytes:
    """Returns `data` with the names in it that were already demangled
    shortened (see _SHORTEN)."""
    import re

    return re.compile(_SHORTEN).sub(rb"\1", data)


# The amount read at a time.
_READ_SIZE = 1 << 20

# A run of bytes without a separator that grows longer than MAX_RUN (1 MiB)
# is copied unchanged up to the next separator, so that memory stays bounded
# whatever the line length. The longest Rust symbols seen in practice are a
# few kilobytes long; none comes near a mebibyte.


class Rewriter:
    """What `pieces` and `rewrite_stream` need of an engine: where the
    separators are in a text, and the rewriting of a piece."""

    def first_separator(self, data: bytes) -> int:
        """Returns the index of the first separator in `data`, or -1."""
        raise NotImplementedError

    def find_last_separator(self, data: bytes) -> int:
        """Returns the index of the last separator in `data`, or -1."""
        raise NotImplementedError

    def rewrite(self, piece: bytes, skip: int, write: Write) -> None:
        """Writes `piece` rewritten, without its first `skip` bytes, which
        are separators that give the context of what follows them, in one
        or more calls of `write`: demangles the candidates, after shortening
        the names already demangled when asked to."""
        raise NotImplementedError


class NativeRewriter(Rewriter):
    """The engine of the extension module tolvimer_tools._scan, which applies
    the rules of the filter in C++, shortening included, with a cache of
    its own. The module takes bytes objects only; other bytes-like
    objects are copied into one."""

    def __init__(self, include_hash: bool, shorten: bool) -> None:
        from ._scan import Scanner

        self._scanner = Scanner(include_hash=include_hash, shorten=shorten)

    def first_separator(self, data: bytes) -> int:
        return self._scanner.first_separator(data if type(data) is bytes else bytes(data))

    def find_last_separator(self, data: bytes) -> int:
        return self._scanner.last_separator(data if type(data) is bytes else bytes(data))

    def rewrite(self, piece: bytes, skip: int, write: Write) -> None:
        self._scanner.rewrite(piece if type(piece) is bytes else bytes(piece), skip, write)


def new_rewriter(include_hash: bool, shorten: bool) -> Rewriter:
    """Returns a rewriter of the native engine."""
    return NativeRewriter(include_hash, shorten)


# What `pieces` yields instead of a count of context bytes for text that is
# to be copied unchanged.
COPY = -1


def _as_bytes(data: object, read: Callable[[int], object]) -> bytes:
    """Returns what `read`, a method of a source of filter_stream, returned
    as bytes; None, as a source may return at its end, stands for b""."""
    if data is None:
        return b""
    name = getattr(read, "__name__", "read")
    if not isinstance(data, str):
        try:
            return bytes(memoryview(data))  # type: ignore[arg-type]
        except TypeError:
            pass
    raise TypeError(
        "filter_stream needs binary streams: source.{}() returned {}".format(
            name, type(data).__name__
        )
    )


def pieces(read: Callable[[int], bytes], rewriter: Rewriter) -> Iterator[tuple[bytes, int]]:
    """Cuts what `read` returns into pieces that can be rewritten on their
    own. Yields pairs: a piece and how many bytes at its start are context
    only, already yielded with the piece before (0 or 1), or a text to copy
    unchanged and COPY."""
    pending = b""  # the end of the text read so far that is not yielded yet
    skip = 0  # how many bytes at the start of `pending` are yielded already
    skipping = False  # inside a run longer than MAX_RUN
    first_separator = rewriter.first_separator
    while True:
        buffer = read(_READ_SIZE)
        if type(buffer) is not bytes:
            buffer = _as_bytes(buffer, read)
        if not buffer:
            break
        # A source may return more than it was asked for; what follows
        # relies on a read being no longer than MAX_RUN.
        for start in range(0, len(buffer), _READ_SIZE):
            data = buffer if len(buffer) <= _READ_SIZE else buffer[start : start + _READ_SIZE]
            if skipping:
                separator = first_separator(data)
                if separator < 0:
                    yield data, COPY
                    continue
                if separator:
                    yield data[:separator], COPY
                data = data[separator:]
                skipping = False
            elif len(pending) - skip + len(data) > MAX_RUN:
                # `pending` ends with a run of symbol characters (it holds no
                # separator but its first byte); a run longer than MAX_RUN
                # is copied unchanged up to the next separator.
                separator = first_separator(data)
                run_end = len(data) if separator < 0 else separator
                if len(pending) - skip + run_end > MAX_RUN:
                    if len(pending) > skip:
                        yield pending[skip:], COPY
                    if run_end:
                        yield data[:run_end], COPY
                    pending = b""
                    skip = 0
                    if separator < 0:
                        skipping = True
                        continue
                    data = data[run_end:]
            # The piece ends after the last separator, so that what stays
            # pending is a run of symbol characters after one separator (a
            # line's end alone would leave the blanks after it counted in
            # the run).
            end = rewriter.find_last_separator(data)
            if end < 0:
                pending += data
                continue
            end += 1
            if pending:
                piece = b"".join((pending, memoryview(data)[:end]))
            else:
                piece = data[:end] if end < len(data) else data
            yield piece, skip
            pending = data[end - 1 :]
            skip = 1
    if len(pending) > skip:
        yield pending, skip


def view_reader(view: memoryview) -> Callable[[int], bytes]:
    """A `read(size)` over the bytes of a one-dimensional memoryview, which
    copies out one piece at a time."""
    position = 0

    def read(size: int) -> bytes:
        nonlocal position
        start = position
        position = min(start + size, len(view))
        return view[start:position].tobytes()

    return read


def rewrite_stream(
    read: Callable[[int], bytes],
    write: Write,
    rewriter: Rewriter,
    flush: Optional[Callable[[], object]] = None,
) -> None:
    """Copies what `read` returns to `write`, rewritten, a piece at a time;
    calls `flush` after each piece when it is given."""
    rewrite = rewriter.rewrite
    for piece, skip in pieces(read, rewriter):
        if skip == COPY:
            write(piece)
        else:
            rewrite(piece, skip, write)
        if flush is not None:
            flush()
