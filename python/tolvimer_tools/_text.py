"""Finding the Rust symbols in a text and rewriting them.

The text is handled as bytes. Only the candidates, which are ASCII, are
demangled; every other byte is copied as it is. Streams are processed in pieces cut right after a separator, a byte that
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

    # Whether a file descriptor is ready, waiting at most the given number
    # of seconds (None: as long as it takes).
    Ready = Callable[[Optional[float]], bool]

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

    def rewrite_joined(self, head: bytes, skip: int, body: bytes, end: int, write: Write) -> None:
        """Writes the piece that `head` and the first `end` bytes of `body`
        make together, as `rewrite` does; an engine may do so without
        copying `body`."""
        if head:
            self.rewrite(b"".join((head, memoryview(body)[:end])), skip, write)
        else:
            self.rewrite(body if end == len(body) else body[:end], skip, write)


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

    def rewrite_joined(self, head: bytes, skip: int, body: bytes, end: int, write: Write) -> None:
        self._scanner.rewrite_joined(
            head if type(head) is bytes else bytes(head),
            skip,
            body if type(body) is bytes else bytes(body),
            end,
            write,
        )


def new_rewriter(include_hash: bool, shorten: bool) -> Rewriter:
    """Returns a rewriter of the native engine."""
    return NativeRewriter(include_hash, shorten)


# What `pieces` yields instead of a count of context bytes for text that is
# to be copied unchanged.
COPY = -1


def _as_bytes(data: object, read: Callable[[int], object]) -> bytes:
    """Returns what `read`, a method of a source, returned as bytes; None
    stands for b"" (the reads of Source wait instead of returning it)."""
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


def pieces(
    read: Callable[[int], bytes], rewriter: Rewriter
) -> Iterator[tuple[bytes, int, bytes, int]]:
    """Cuts what `read` returns into pieces that can be rewritten on their
    own. Yields a piece as the bytes `head` and `body`, how many bytes at
    its start are context only, already yielded with the piece before (0 or
    1), and `end`: the piece is `head` followed by the first `end` bytes of
    `body`, which is what a read returned, so that it need not be copied
    (`head` holds what was pending from the reads before). Or yields a text
    to copy unchanged as the head, COPY, b"" and 0."""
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
                    yield data, COPY, b"", 0
                    continue
                if separator:
                    yield data[:separator], COPY, b"", 0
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
                        yield pending[skip:], COPY, b"", 0
                    if run_end:
                        yield data[:run_end], COPY, b"", 0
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
            yield pending, skip, data, end
            pending = data[end - 1 :]
            skip = 1
    if len(pending) > skip:
        yield pending, skip, b"", 0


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
    rewrite_joined = rewriter.rewrite_joined
    for head, skip, body, end in pieces(read, rewriter):
        if skip == COPY:
            write(head)
        else:
            rewrite_joined(head, skip, body, end, write)
        if flush is not None:
            flush()


# The reads of a source and the writes of a sink for filter_stream, in
# whatever mode their files are: blocking or not, buffered or raw.
#
# A source that has no data yet is waited for, never taken for the end of
# the input: a read that returns None or raises BlockingIOError (a raw stream
# or a buffered reader on a non-blocking file), and an empty read of a file
# whose descriptor is non-blocking (BufferedReader.read1 returns b"" both at
# the end and when the data has not arrived yet) are followed by a wait until
# the descriptor is readable, then by another read; only an empty read after
# that, or an empty read of a blocking or descriptor-less source, ends the
# input.
#
# A write that takes only part of its data (a raw stream on a non-blocking
# file returns a smaller count, or None when it would block; a buffered
# writer raises BlockingIOError with the count it took) is completed: the rest
# is written again, after a wait until the descriptor is writable whenever a
# write took nothing.
#
# Before it waits for input that has not arrived (a source whose descriptor
# has no data ready, or that said so), the sink is flushed if anything was
# written to it since its last flush: output never waits for input behind
# it, so that a filter in a pipe shows each line as soon as it has been
# read, while one that keeps up with a fast source writes large blocks. A
# descriptor whose readiness cannot be known counts as never ready.
#
# The waits use poll() on the file descriptor (select() where there is no
# poll() or, on macOS, where it does not work on terminals); a stream without a usable one (fileno() missing or failing, or
# select() that refuses it, as on Windows for anything but sockets) is
# tried again after a pause that doubles from _FIRST_PAUSE to
# _LONGEST_PAUSE. The select module is imported when a poll is first needed.

_FIRST_PAUSE = 0.001
_LONGEST_PAUSE = 0.05


def _fileno(stream: object) -> Optional[int]:
    try:
        fd = stream.fileno()  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        return None
    return fd if type(fd) is int and fd >= 0 else None


def _not_polled(fd: Optional[int]) -> bool:
    """Whether the readiness of `fd` is not asked before a read: there is
    no descriptor, or it is a regular file, which always has its data
    ready."""
    if fd is None:
        return True
    import os
    import stat

    try:
        return stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        return False


def _readiness(fd: Optional[int], writing: bool) -> Optional[Ready]:
    """Returns a test of whether `fd` is ready for reading (or writing), or
    None when `fd` is None or cannot be polled."""
    if fd is None:
        return None
    import select
    import sys

    # poll() of macOS does not wait on devices such as terminals.
    if hasattr(select, "poll") and sys.platform != "darwin":
        poller = select.poll()
        try:
            poller.register(fd, select.POLLOUT if writing else select.POLLIN)
        except (OSError, ValueError):
            return None

        def poll_ready(timeout: Optional[float]) -> bool:
            # POLLHUP and POLLERR count as ready: the read or write that
            # follows tells the end or the error.
            return bool(poller.poll(None if timeout is None else timeout * 1000))

        return poll_ready

    def select_ready(timeout: Optional[float]) -> bool:
        ready = select.select([] if writing else [fd], [fd] if writing else [], [], timeout)
        return bool(ready[0] or ready[1])

    try:
        select_ready(0)
    except (OSError, ValueError):
        return None
    return select_ready


class _Waiter:
    """Waits for a stream: on its descriptor when it can be polled, else
    for a pause that grows while the stream makes no progress. `ready(0)`
    tells whether the descriptor is ready now (None when there is none
    that can be polled); the poller is made on first use."""

    __slots__ = ("_stream", "_writing", "_ready", "_pause")

    def __init__(self, stream: object, writing: bool) -> None:
        self._stream = stream
        self._writing = writing
        self._ready: Optional[Ready] = None
        self._pause = _FIRST_PAUSE

    @property
    def ready(self) -> Optional[Ready]:
        if self._ready is None:
            self._ready = _readiness(_fileno(self._stream), self._writing) or _unknown
        return None if self._ready is _unknown else self._ready

    def wait(self) -> None:
        ready = self.ready
        if ready is not None:
            ready(None)
            return
        import time

        time.sleep(self._pause)
        self._pause = min(2 * self._pause, _LONGEST_PAUSE)

    def progressed(self) -> None:
        self._pause = _FIRST_PAUSE


def _unknown(timeout: Optional[float]) -> bool:
    """Stands for a descriptor whose readiness cannot be known."""
    return False


class Sink:
    """The writes and flushes of a sink of filter_stream, completed whatever
    part of them the sink takes at a time. `pending` tells whether anything
    was written since the last flush."""

    __slots__ = ("pending", "_sink", "_write", "_flush", "_waiter")

    def __init__(self, sink: object) -> None:
        self.pending = False
        self._sink = sink
        self._write = sink.write  # type: ignore[attr-defined]
        self._flush = sink.flush  # type: ignore[attr-defined]
        self._waiter: Optional[_Waiter] = None

    def write(self, data: bytes) -> None:
        self.pending = True
        try:
            taken = self._write(data)
        except BlockingIOError as error:
            taken = error.characters_written
        if type(taken) is int and taken >= len(data):
            return
        self._complete(memoryview(data), self._count(taken, len(data)))

    def _count(self, taken: object, size: int) -> int:
        """How much of `size` bytes a write that returned `taken` took."""
        if taken is None:
            # Only a raw stream says "would block" with None; other writers
            # return None after writing everything.
            import io

            return 0 if isinstance(self._sink, io.RawIOBase) else size
        # Anything but an int (a bool included) is no count.
        if type(taken) is not int:
            return size
        if taken < 0:
            raise ValueError(
                "filter_stream: sink.write() returned {}, not a count of bytes".format(taken)
            )
        return taken

    def _complete(self, view: memoryview, done: int) -> None:
        total = len(view)
        while done < total:
            try:
                taken = self._count(self._write(view[done:]), total - done)
            except BlockingIOError as error:
                taken = error.characters_written
            if taken > 0:
                done += taken
                if self._waiter is not None:
                    self._waiter.progressed()
            else:
                self._wait()

    def _wait(self) -> None:
        if self._waiter is None:
            self._waiter = _Waiter(self._sink, True)
        self._waiter.wait()

    def flush(self) -> None:
        while True:
            try:
                self._flush()
                break
            except BlockingIOError:
                # A buffered writer keeps what it could not write yet.
                self._wait()
        self.pending = False


class Source:
    """The reads of a source of filter_stream: `read(size)` returns bytes,
    empty only at the end of the input, and flushes `sink` before it waits
    for data (a descriptor whose readiness cannot be known counts as never
    ready)."""

    __slots__ = ("_source", "_read", "_sink", "_waiter", "_polled")

    def __init__(self, source: object, sink: Sink) -> None:
        self._source = source
        self._read = getattr(source, "read1", None) or source.read  # type: ignore[attr-defined]
        self._sink = sink
        self._waiter = _Waiter(source, False)
        self._polled = not _not_polled(_fileno(source))

    def read(self, size: int) -> bytes:
        if self._sink.pending and self._polled and not (self._waiter.ready or _unknown)(0):
            self._sink.flush()
        waited = False
        while True:
            try:
                data = self._read(size)
            except BlockingIOError:
                data = None
            if type(data) is not bytes:
                if data is None:
                    self._wait()
                    waited = True
                    continue
                data = _as_bytes(data, self._read)
            if data or waited or not self._non_blocking():
                self._waiter.progressed()
                return data
            # Nothing yet, or the end: after a wait for the descriptor, an
            # empty read is the end.
            self._wait()
            waited = True

    def _non_blocking(self) -> bool:
        fd = _fileno(self._source)
        if fd is None:
            return False
        import os

        try:
            return not os.get_blocking(fd)
        except (AttributeError, OSError):
            return False

    def _wait(self) -> None:
        if self._sink.pending:
            self._sink.flush()
        self._waiter.wait()


class LazyRewriter(Rewriter):
    """The rewriter that `make` returns, made when it is first needed, so
    that a stream that turns out to be empty does not load the engine."""

    __slots__ = ("_make", "_rewriter")

    def __init__(self, make: Callable[[], Rewriter]) -> None:
        self._make = make
        self._rewriter: Optional[Rewriter] = None

    def _get(self) -> Rewriter:
        if self._rewriter is None:
            self._rewriter = self._make()
        return self._rewriter

    def first_separator(self, data: bytes) -> int:
        return self._get().first_separator(data)

    def find_last_separator(self, data: bytes) -> int:
        return self._get().find_last_separator(data)

    def rewrite(self, piece: bytes, skip: int, write: Write) -> None:
        self._get().rewrite(piece, skip, write)

    def rewrite_joined(self, head: bytes, skip: int, body: bytes, end: int, write: Write) -> None:
        self._get().rewrite_joined(head, skip, body, end, write)
