"""The Python functions of tolvimer_tools that demangle the symbols inside a
text: demangle_text, demangle_bytes and filter_stream.

The demangled forms were worked out by hand; where a test is about how the
text is cut and written rather than about a name, the replacement of a
symbol is what tolvimer.demangle makes of it.
"""

import array
import errno
import io
import mmap
import os
import re
import textwrap
import threading
import time

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import tolvimer
import tolvimer_tools
from tolvimer_tools import MAX_RUN, demangle_bytes, demangle_text, filter_stream

LOG = (
    "[2026-05-04T10:21:07Z ERROR boom] worker failed in _RNvCseo7TA3O5n4c_4boom5parse\n"
    "  at _ZN4boom4main17hfd3e3c96e5dc4f0fE+0x1f (boom.rs:14)\n"
    "  caller: std[e28293b1aa0f68bd]::rt::lang_start::<()>::{closure#0}\n"
)


def test_public_names():
    assert tolvimer_tools.__all__ == [
        "MAX_RUN",
        "demangle_bytes",
        "demangle_many",
        "demangle_text",
        "filter_stream",
        "main",
    ]
    assert MAX_RUN == 1 << 20
    for name in tolvimer_tools.__all__[1:]:
        assert getattr(tolvimer_tools, name).__doc__


def test_demangle_text():
    assert demangle_text(LOG) == (
        "[2026-05-04T10:21:07Z ERROR boom] worker failed in boom::parse\n"
        "  at boom::main+0x1f (boom.rs:14)\n"
        "  caller: std[e28293b1aa0f68bd]::rt::lang_start::<()>::{closure#0}\n"
    )


def test_demangle_text_include_hash():
    assert demangle_text(
        "<_RNvCs9_3foo3bar+0x4> _ZN3foo17h0123456789abcdefE", include_hash=True
    ) == ("<foo[b]::bar+0x4> foo::h0123456789abcdef")


def test_demangle_text_shorten():
    assert demangle_text(LOG, shorten=True).splitlines()[2] == (
        "  caller: std::rt::lang_start::<()>::{closure#0}"
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("no symbol at all", "no symbol at all"),
        ("gr\u00fc\u00dfe _ZN3fooE \u2603", "gr\u00fc\u00dfe foo \u2603"),
        (
            "_RNvNtCshzQw0I2XqtW_13unicode_namesu9gre_6ka8lu10mnchen_3ya",
            "unicode_names::gr\u00fc\u00dfe::m\u00fcnchen",
        ),
        # Lone surrogates, such as surrogateescape makes of undecodable bytes.
        ("\udcff_ZN3fooE\ud800 x", "\udcfffoo\ud800 x"),
        ("a\r\nb _ZN3fooE\r\n", "a\r\nb foo\r\n"),
    ],
)
def test_demangle_text_keeps_everything_else(text, expected):
    assert demangle_text(text) == expected


def test_demangle_text_accepts_str_subclasses():
    class Text(str):
        pass

    result = demangle_text(Text("at _ZN3fooE"))
    assert result == "at foo" and type(result) is str


def interleaved(data):
    """`data` with a `-` after each byte: its even bytes are `data`."""
    return bytes(byte for pair in zip(data, b"-" * len(data)) for byte in pair)


@pytest.mark.parametrize(
    "make",
    [
        bytes,
        bytearray,
        memoryview,
        lambda data: array.array("B", data),
        lambda data: array.array("b", data),
        # Items of two bytes and two dimensions: the bytes as laid out.
        lambda data: array.array("H", data + b" "),
        lambda data: memoryview(data + b" ").cast("B", shape=[2, (len(data) + 1) // 2]),
        # Not contiguous: copied first.
        lambda data: memoryview(interleaved(data))[::2],
    ],
    ids=["bytes", "bytearray", "memoryview", "B", "b", "H", "2d", "strided"],
)
def test_demangle_bytes_accepts_any_buffer(engine, make):
    data = b"at _ZN3fooE\xff\n_RNvC3foo3bar.llvm.1@plt"
    result = demangle_bytes(make(data))
    assert result.rstrip(b" ") == b"at foo\xff\nfoo::bar@plt" and type(result) is bytes


def test_demangle_bytes_reads_a_large_buffer_in_pieces(engine):
    data = b"at _ZN3fooE\n" * 200_000 + b"x" * 1000 + b" _RNvC3foo3bar"
    expected = b"at foo\n" * 200_000 + b"x" * 1000 + b" foo::bar"
    assert demangle_bytes(bytearray(data)) == expected
    assert demangle_bytes(memoryview(interleaved(data))[::2]) == expected


def test_demangle_bytes_of_a_mapped_file_releases_it(tmp_path):
    path = tmp_path / "trace.txt"
    path.write_bytes(b"at _ZN3fooE\n" * 100_000)
    with open(path, "r+b") as file:
        mapped = mmap.mmap(file.fileno(), 0)
        assert demangle_bytes(mapped) == b"at foo\n" * 100_000
        mapped.resize(5)  # fails while a view of it is alive
        mapped.close()
    growing = bytearray(b"_ZN3fooE")
    assert demangle_bytes(growing) == b"foo"
    growing += b" x"


def test_demangle_bytes_keeps_invalid_utf8():
    assert demangle_bytes(b"\xff\xfe _ZN3fooE \xc3(") == b"\xff\xfe foo \xc3("


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: demangle_text(b"_ZN3fooE"), TypeError, "must be str, not bytes"),
        (lambda: demangle_text(None), TypeError, "must be str, not NoneType"),
        (lambda: demangle_bytes("_ZN3fooE"), TypeError, "bytes-like object, not str"),
        (lambda: demangle_bytes(None), TypeError, "bytes-like object, not NoneType"),
        (lambda: demangle_bytes([95, 90]), TypeError, "bytes-like object, not list"),
        (
            lambda: demangle_text("x", include_hash=1),
            TypeError,
            "argument 'include_hash': 'int' object cannot be converted to 'PyBool'",
        ),
        (
            lambda: demangle_bytes(b"x", shorten=None),
            TypeError,
            "'shorten' must be True or False, not NoneType",
        ),
        (
            lambda: demangle_text("x", include_hash=True, shorten=True),
            ValueError,
            "cannot both be true",
        ),
        (
            lambda: filter_stream(io.BytesIO(), io.BytesIO(), flush_lines=1),
            TypeError,
            "'flush_lines' must be True",
        ),
        (
            lambda: filter_stream(io.BytesIO(), io.BytesIO(), include_hash=True, shorten=True),
            ValueError,
            "cannot both",
        ),
        (lambda: demangle_text("x", True), TypeError, "positional argument"),
    ],
)
def test_wrong_arguments(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def numpy_bool_like(result):
    """An instance of a class that looks like a numpy boolean scalar type
    (by its __module__ and __name__), whose __bool__ returns `result`."""
    cls = type("bool_", (), {"__module__": "numpy", "__qualname__": "bool_"})
    cls.__bool__ = lambda self: result
    return cls()


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:
        return (type(error), str(error))


def numpy_bools():
    np = pytest.importorskip("numpy")
    return [np.bool_(True), np.bool_(False)]


HASHED_LOG = "at _ZN3foo17h0123456789abcdefE and _RNvCs9_3foo3bar"


@pytest.mark.parametrize(
    "value",
    [
        True,
        False,
        "numpy-true",
        "numpy-false",
        numpy_bool_like(True),
        numpy_bool_like(1),
        1,
        0,
        None,
        "yes",
        1.0,
    ],
    ids=[
        "True",
        "False",
        "numpy-True",
        "numpy-False",
        "numpy-like-True",
        "numpy-like-int",
        "1",
        "0",
        "None",
        "str",
        "float",
    ],
)
@pytest.mark.parametrize(
    "function",
    [
        lambda text, flag: demangle_text(text, include_hash=flag),
        lambda text, flag: demangle_bytes(text.encode(), include_hash=flag).decode(),
        lambda text, flag: filter_text(text, include_hash=flag),
    ],
    ids=["demangle_text", "demangle_bytes", "filter_stream"],
)
def test_include_hash_is_taken_as_demangle_takes_it(function, value):
    if isinstance(value, str) and value.startswith("numpy-"):
        value = numpy_bools()[0 if value == "numpy-true" else 1]

    def by_demangle():
        return "at {} and {}".format(
            *(tolvimer.demangle(name, include_hash=value) for name in HASHED_LOG.split()[1::2])
        )

    expected = outcome(by_demangle)
    assert outcome(lambda: function(HASHED_LOG, value)) == expected


def filter_text(text, **options):
    sink = io.BytesIO()
    filter_stream(io.BytesIO(text.encode()), sink, **options)
    return sink.getvalue().decode()


class RecordingSink:
    """A binary sink that records its writes and flushes."""

    def __init__(self):
        self.events = []

    def write(self, data):
        self.events.append(bytes(data))
        return len(data)

    def flush(self):
        self.events.append(None)

    def output(self):
        return b"".join(event for event in self.events if event is not None)


class ChunkedSource:
    """A binary source without read1 whose reads return at most the given
    sizes in turn (the last one repeated)."""

    def __init__(self, data, sizes):
        self.data = data
        self.sizes = list(sizes) or [1]
        self.position = 0
        self.calls = 0

    def read(self, size=-1):
        limit = self.sizes[min(self.calls, len(self.sizes) - 1)]
        self.calls += 1
        end = min(self.position + min(size, limit), len(self.data))
        chunk = self.data[self.position : end]
        self.position = end
        return chunk


def test_filter_stream_flushes_at_the_end():
    sink = RecordingSink()
    filter_stream(io.BytesIO(b"a _ZN3fooE\nb\n"), sink)
    assert sink.output() == b"a foo\nb\n"
    assert sink.events[-1] is None


def test_filter_stream_flushes_each_piece_with_flush_lines():
    sink = RecordingSink()
    filter_stream(ChunkedSource(b"a _ZN3fooE\nb _ZN3barE\n", [11]), sink, flush_lines=True)
    assert sink.events == [b"a foo\n", None, b"b bar\n", None, None]


class ReturningSource:
    """A source whose reads return `chunks` in turn, then b""."""

    def __init__(self, chunks):
        self.chunks = list(chunks)

    def read(self, size=-1):
        return self.chunks.pop(0) if self.chunks else b""


class ReturningBufferedSource(ReturningSource):
    def read1(self, size=-1):
        return self.read(size)


@pytest.mark.parametrize(
    "source, sink, message",
    [
        (lambda: io.StringIO("at _ZN3fooE"), io.BytesIO, "source is a text stream (StringIO)"),
        (lambda: io.BytesIO(b"at _ZN3fooE"), io.StringIO, "sink is a text stream (StringIO)"),
        (
            lambda: io.TextIOWrapper(io.BytesIO(b"at _ZN3fooE")),
            io.BytesIO,
            "source is a text stream (TextIOWrapper); use its .buffer",
        ),
        (
            lambda: io.BytesIO(b"at _ZN3fooE"),
            lambda: io.TextIOWrapper(io.BytesIO()),
            "sink is a text stream (TextIOWrapper); use its .buffer",
        ),
        (lambda: ReturningSource(["at _ZN3fooE"]), io.BytesIO, "source.read() returned str"),
        (
            lambda: ReturningBufferedSource([b"at ", "_ZN3fooE"]),
            io.BytesIO,
            "source.read1() returned str",
        ),
        (lambda: ReturningSource([7]), io.BytesIO, "source.read() returned int"),
    ],
)
def test_filter_stream_refuses_text_streams(engine, source, sink, message):
    with pytest.raises(
        TypeError, match="^filter_stream needs binary streams: " + re.escape(message)
    ):
        filter_stream(source(), sink())


class FullSink(RecordingSink):
    def write(self, data):
        raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("data", [b"no symbol\n", b"at _ZN3fooE\n"])
def test_filter_stream_passes_an_error_of_its_sink_on(engine, data):
    with pytest.raises(OSError) as raised:
        filter_stream(io.BytesIO(data), FullSink())
    assert raised.value.errno == errno.ENOSPC


def test_filter_stream_takes_any_bytes_like_object_from_its_source(engine):
    chunks = [bytearray(b"at _ZN3f"), memoryview(b"ooE\n_RNvC3foo3bar"), None]
    sink = io.BytesIO()
    filter_stream(ReturningSource(chunks), sink)
    assert sink.getvalue() == b"at foo\nfoo::bar"


TRICKLE = b"first _ZN3foo3barE \tsecond <_RNvC3foo3bar+0x4>\n_ZN3fooE"
TRICKLED = b"first foo::bar \tsecond <foo::bar+0x4>\nfoo"


class TricklingSource:
    """A source without a descriptor that returns one byte at a time, with
    `gap` (None, b"" for read1, or an exception) before each byte."""

    def __init__(self, data, gap, method="read"):
        self.reads = [
            gap if index % 2 == 0 else data[index // 2 : index // 2 + 1]
            for index in range(2 * len(data))
        ]
        setattr(self, method, self._next)

    def _next(self, size=-1):
        if not self.reads:
            return b""
        result = self.reads.pop(0)
        if isinstance(result, Exception):
            raise result
        return result


@pytest.mark.parametrize(
    "make",
    [
        # The case as reported: a piece, None, the rest.
        lambda: ReturningSource([TRICKLE[:19], None, TRICKLE[19:]]),
        lambda: TricklingSource(TRICKLE, None),
        lambda: TricklingSource(TRICKLE, None, "read1"),
        lambda: TricklingSource(TRICKLE, BlockingIOError(errno.EAGAIN, "would block")),
        lambda: TricklingSource(TRICKLE, BlockingIOError(errno.EAGAIN, "would block"), "read1"),
    ],
    ids=["reported", "none", "none-read1", "blocking-io-error", "blocking-io-error-read1"],
)
def test_a_source_without_data_yet_is_waited_for(engine, make):
    sink = RecordingSink()
    filter_stream(make(), sink)
    assert sink.output() == TRICKLED


class TricklingSink(RecordingSink):
    """A sink that takes at most `most` bytes a write; before each write
    that takes something, it says once that it would block, in its `way`:
    returning None (raw) or 0, or raising BlockingIOError with what it took,
    as a buffered writer does, and its flush raises it too."""

    def __init__(self, way, most=1):
        super().__init__()
        self.way = way
        self.most = most
        self.blocked = False

    def _would_block(self):
        self.blocked = not self.blocked
        return self.blocked

    def write(self, data):
        if self._would_block():
            if self.way == "error":
                taken = min(len(data), self.most)
                self.events.append(bytes(data[:taken]))
                error = BlockingIOError(errno.EAGAIN, "would block")
                error.characters_written = taken
                raise error
            return None if self.way == "none" else 0
        taken = min(len(data), self.most)
        self.events.append(bytes(data[:taken]))
        return taken

    def flush(self):
        if self.way == "error" and self._would_block():
            raise BlockingIOError(errno.EAGAIN, "would block")
        super().flush()


class TricklingRawSink(TricklingSink, io.RawIOBase):
    def writable(self):
        return True


@pytest.mark.parametrize(
    "make",
    [
        lambda: TricklingRawSink("none"),
        lambda: TricklingSink("zero"),
        lambda: TricklingSink("error"),
        lambda: TricklingSink("error", most=7),
    ],
    ids=["raw-none", "zero", "blocking-io-error", "blocking-io-error-7"],
)
def test_what_a_sink_does_not_take_is_written_again(engine, make):
    data = TRICKLE * 20
    sink = make()
    filter_stream(io.BytesIO(data), sink)
    assert sink.output() == demangle_bytes(data)
    assert sink.events[-1] is None


def test_a_negative_count_of_a_sink_is_an_error():
    class NegativeSink(RecordingSink):
        def write(self, data):
            return -1

    with pytest.raises(ValueError, match=r"sink.write\(\) returned -1, not a count"):
        filter_stream(io.BytesIO(TRICKLE), NegativeSink())


def test_a_sink_that_returns_none_has_taken_everything():
    # Only a raw stream says "would block" with None; other writers (such
    # as a list's append) return None after taking everything.
    class AppendingSink(RecordingSink):
        def write(self, data):
            super().write(data)

    sink = AppendingSink()
    filter_stream(io.BytesIO(TRICKLE), sink)
    assert sink.output() == TRICKLED


def feed(fd, pieces, pause):
    """Writes `pieces` to the descriptor `fd` in a thread, `pause` seconds
    apart, then closes it."""

    def run():
        with open(fd, "wb", buffering=0) as pipe:
            for piece in pieces:
                time.sleep(pause)
                pipe.write(piece)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def drain(fd, pause):
    """Reads the descriptor `fd` to its end in a thread, pausing between
    reads; returns the thread and the list that gets the bytes."""
    received = []

    def run():
        with open(fd, "rb", buffering=0) as pipe:
            for chunk in iter(lambda: pipe.read(1 << 16), b""):
                received.append(chunk)
                time.sleep(pause)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, received


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
def test_a_non_blocking_pipe_is_read_to_its_end(buffering):
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    pieces = [TRICKLE[index : index + 5] for index in range(0, len(TRICKLE), 5)]
    thread = feed(writer, pieces, 0.01)
    sink = RecordingSink()
    with open(reader, "rb", buffering=buffering) as source:
        filter_stream(source, sink)
    thread.join(30)
    assert sink.output() == TRICKLED


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
def test_a_non_blocking_pipe_gets_all_the_output(buffering):
    # Much more than a pipe holds, to a reader slower than the writer.
    data = b"at _ZN3foo3barE\n" * 150_000
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    thread, received = drain(reader, 0.001)
    with open(writer, "wb", buffering=buffering) as sink:
        filter_stream(io.BytesIO(data), sink)
    thread.join(30)
    assert b"".join(received) == b"at foo::bar\n" * 150_000


class FlushEventSink(RecordingSink):
    """Sets `flushed` when a flush finds `wanted` in the output."""

    def __init__(self, wanted):
        super().__init__()
        self.wanted = wanted
        self.flushed = threading.Event()

    def flush(self):
        super().flush()
        if self.wanted in self.output():
            self.flushed.set()


@pytest.mark.parametrize("blocking", [True, False], ids=["blocking", "non-blocking"])
def test_the_sink_is_flushed_before_waiting_for_input(blocking):
    # The writer of the pipe sends its second line only once the first one
    # has been flushed to the sink: it is, as the source has nothing more.
    reader, writer = os.pipe()
    os.set_blocking(reader, blocking)
    sink = FlushEventSink(b"at foo\n")

    def run():
        with open(writer, "wb", buffering=0) as pipe:
            pipe.write(b"at _ZN3fooE\n")
            flushed = sink.flushed.wait(30)
            pipe.write(b"flushed\n" if flushed else b"not flushed\n")

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    with open(reader, "rb") as source:
        filter_stream(source, sink)
    thread.join(30)
    assert sink.output() == b"at foo\nflushed\n"


def test_the_sink_is_not_flushed_while_the_source_has_data_ready(tmp_path):
    # A file has its data ready for each of its reads: the sink is flushed
    # at the end only.
    path = tmp_path / "trace.txt"
    path.write_bytes(TRICKLE * 300_000)
    sink = RecordingSink()
    with open(path, "rb") as source:
        filter_stream(source, sink)
    assert len(sink.events) > 5 and sink.events.count(None) == 1


@pytest.mark.parametrize("options", [{}, {"include_hash": True}, {"shorten": True}])
def test_filter_stream_agrees_with_demangle_bytes(options):
    data = (LOG * 50).encode()
    sink = io.BytesIO()
    filter_stream(io.BufferedReader(io.BytesIO(data)), sink, **options)
    assert sink.getvalue() == demangle_bytes(data, **options)


SYMBOLS = [
    "_RNvCseo7TA3O5n4c_4boom5parse",
    "_ZN4boom5parse17hdc84f4275978761bE",
    "RNvC3foo3bar",
    "ZN3fooE",
    "__RNvC3foo3bar",
    "_ZN3foo3barE.llvm.12AB",
    "_RNvC3foo3bar.cold",
    "_ZN8foo..bar3bazE",
]
PIECES = st.one_of(
    st.sampled_from(SYMBOLS),
    st.sampled_from(
        [
            " ",
            "\n",
            "\t",
            "<",
            ">",
            "(",
            ")",
            ";",
            ",",
            "+0x1f",
            "@plt",
            ".",
            "-",
            "`",
            "'",
            "/",
            ":",
            "=",
            "x",
            "R",
            "_",
            "ZN",
            "\xff",
            "\r\n",
            "::h0123456789abcdef",
            "std[e28293b1aa0f68bd]::rt",
            "v[0]",
        ]
    ),
)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(PIECES, max_size=80).map(lambda parts: "".join(parts).encode("latin-1")),
    st.lists(st.integers(1, 40), min_size=1, max_size=10),
    st.booleans(),
)
@example(b"/RNvC3foo3bar a=ZN3fooE\n=RNvC3foo3bar", [1], False)
@example(b"x std[e28293b1aa0f68bd]::rt::h0123456789abcdef\n", [3], True)
def test_the_way_the_input_arrives_does_not_change_the_output(data, sizes, shorten):
    sink = RecordingSink()
    filter_stream(ChunkedSource(data, sizes), sink, shorten=shorten)
    assert sink.output() == demangle_bytes(data, shorten=shorten)


def test_a_run_longer_than_max_run_is_copied_unchanged():
    run = b"x" * MAX_RUN + b"-_ZN3fooE"
    data = b"_ZN3fooE " + run + b" _ZN3fooE\n" + b"y" * 1000 + b"-_ZN3fooE\n"
    expected = b"foo " + run + b" foo\n" + b"y" * 1000 + b"-foo\n"
    assert demangle_bytes(data) == expected
    for sizes in ([4096], [MAX_RUN + 100], [7, 1 << 16]):
        sink = RecordingSink()
        filter_stream(ChunkedSource(data, sizes), sink)
        assert sink.output() == expected


def test_memory_stays_bounded_on_a_long_line():
    # A long line without a line feed is written in pieces, each no larger
    # than what the reads return plus a run of symbol characters.
    line = b"_ZN3fooE;_RNvC3foo3bar " * 200_000
    sink = RecordingSink()
    filter_stream(io.BufferedReader(io.BytesIO(line)), sink)
    assert sink.output() == b"foo;foo::bar " * 200_000
    assert max(len(event) for event in sink.events if event is not None) <= 2 << 20


# foo::bar::<foo, (foo, ...), ...>: tuples of ten back-references, four deep;
# it demangles to 58,033 bytes from 158.
EXPANDING = (
    "_RINvC3foo3barC3fooTBb_Bb_Bb_Bb_Bb_Bb_Bb_Bb_Bb_Bb_ETBg_Bg_Bg_Bg_Bg_Bg_Bg_Bg_Bg_Bg_E"
    "TBM_BM_BM_BM_BM_BM_BM_BM_BM_BM_ETB1i_B1i_B1i_B1i_B1i_B1i_B1i_B1i_B1i_B1i_EE"
)


def test_symbols_that_expand_a_lot_are_written_one_at_a_time():
    expanded = tolvimer.demangle(EXPANDING).encode()
    assert len(expanded) > 50_000
    data = b"".join(b"%d %s _ZN3fooE\n" % (i, EXPANDING.encode()) for i in range(20))
    expected = b"".join(b"%d %s foo\n" % (i, expanded) for i in range(20))
    for source in (io.BytesIO(data), ChunkedSource(data, [100])):
        sink = RecordingSink()
        filter_stream(source, sink)
        assert sink.output() == expected
        assert max(len(event) for event in sink.events if event is not None) < 2 * len(expanded)
    assert demangle_bytes(data) == expected


# Uses of the functions that mypy --strict must accept, then wrong ones, each
# marked with the error code mypy gives.
SAMPLE = textwrap.dedent(
    """\
    import array
    import io
    import sys
    from tolvimer_tools import MAX_RUN, demangle_bytes, demangle_text, filter_stream, main

    text: str = demangle_text("at _ZN3fooE", include_hash=False, shorten=True)
    data: bytes = demangle_bytes(b"at _ZN3fooE", include_hash=True)
    data = demangle_bytes(bytearray(data)) + demangle_bytes(memoryview(data))
    data = demangle_bytes(array.array("B", data))
    filter_stream(sys.stdin.buffer, sys.stdout.buffer, flush_lines=True)
    with open("in.txt", "rb") as source, open("out.txt", "wb") as sink:
        filter_stream(source, sink)
    filter_stream(io.BytesIO(b"x"), io.BytesIO())
    status: int = main(["--version"])
    limit: int = MAX_RUN

    demangle_text(b"at _ZN3fooE")  # expect: arg-type
    demangle_bytes("at _ZN3fooE")  # expect: arg-type
    demangle_text("x", shorten="yes")  # expect: arg-type
    wrong: bytes = demangle_text("x")  # expect: assignment
    filter_stream(sys.stdin, sys.stdout)  # expect: arg-type
    filter_stream(io.BytesIO(), io.BytesIO(), True)  # expect: misc
    """
)


def test_mypy_strict_accepts_the_functions_and_flags_wrong_uses(tmp_path):
    api = pytest.importorskip("mypy.api")
    (tmp_path / "sample.py").write_text(SAMPLE)
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    stdout, stderr, status = api.run(
        [
            "--strict",
            "--config-file",
            str(tmp_path / "mypy.ini"),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-incremental",
            "--no-pretty",
            "--show-error-codes",
            "--no-error-summary",
            str(tmp_path / "sample.py"),
        ]
    )
    expected = {
        (number, match.group(1))
        for number, line in enumerate(SAMPLE.splitlines(), start=1)
        for match in [re.search(r"# expect: (\S+)$", line)]
        if match
    }
    reported = set()
    for line in stdout.splitlines():
        if ": note: " in line:
            continue
        match = re.match(r"^[^:]+:(\d+): error: .*\[([a-z-]+)\]$", line)
        assert match, "unexpected mypy output: " + line
        code = match.group(2)
        reported.add((int(match.group(1)), "misc" if code == "call-arg" else code))
    assert reported == expected, stdout + stderr


RUN_CHARACTER = re.compile(rb"[A-Za-z0-9_$.@!#%&*?^~+\-]+")


def with_long_runs_masked(data, limit):
    """demangle_bytes(data) worked out with runs longer than `limit` masked:
    each is replaced by `q`s, which hold no symbol, and put back after."""
    runs = [match.group() for match in RUN_CHARACTER.finditer(data) if len(match.group()) > limit]
    masked = RUN_CHARACTER.sub(
        lambda m: b"q" * len(m.group()) if len(m.group()) > limit else m.group(), data
    )
    output = demangle_bytes(masked)
    pieces = iter(runs)
    return re.sub(rb"q{%d,}" % (limit + 1), lambda m: next(pieces), output)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.one_of(PIECES, st.sampled_from(["x" * 20, "-_ZN3fooE", "R" * 9])), max_size=60).map(
        lambda parts: "".join(parts).replace("q", "").encode("latin-1")
    ),
    st.lists(st.integers(1, 12), min_size=1, max_size=6),
)
# Blanks after a line's end are no part of the run that follows them.
@example(data=b"\n  __RNvC3foo3bar-_ZN3fooE", sizes=[3])
def test_long_runs_are_copied_unchanged_however_the_input_arrives(data, sizes):
    # The same rules with a limit of 24 bytes and reads of at most 8, so
    # that short texts reach them.
    from tolvimer_tools import _text

    expected = with_long_runs_masked(data, 24)
    saved = _text.MAX_RUN, _text._READ_SIZE
    _text.MAX_RUN, _text._READ_SIZE = 24, 8
    try:
        sink = RecordingSink()
        filter_stream(ChunkedSource(data, sizes), sink)
    finally:
        _text.MAX_RUN, _text._READ_SIZE = saved
    assert sink.output() == expected


def test_docstring_examples():
    import doctest

    result = doctest.testmod(tolvimer_tools)
    assert result.attempted > 0 and result.failed == 0
