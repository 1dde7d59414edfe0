"""`tolvimer_tools.main` called in the interpreter: it returns the exit status
in every case, and a failed read or write of a standard stream is reported
on one line that names it."""

import errno
import io
import os
import sys

import pytest

from tolvimer_tools import main


@pytest.mark.parametrize(
    "argv, status, stdout, stderr",
    [
        (["_ZN3fooE", "main"], 0, "foo\nmain\n", ""),
        (["--help"], 0, "usage: tolvimer ", ""),
        (["--he"], 0, "usage: tolvimer ", ""),
        (["--version"], 0, "tolvimer ", ""),
        (["--strict", "main"], 1, "", "tolvimer: not a valid Rust mangled symbol: main\n"),
        (["--no-such-option"], 2, "", "usage: tolvimer "),
        (["-i"], 2, "", "usage: tolvimer "),
        (["--strict"], 2, "", "usage: tolvimer "),
        (["--shorten", "--include-hash"], 2, "", "usage: tolvimer "),
    ],
)
def test_main_returns_the_exit_status(capsysbinary, argv, status, stdout, stderr):
    assert main(argv) == status
    captured = capsysbinary.readouterr()
    assert captured.out.decode().startswith(stdout)
    assert captured.err.decode().startswith(stderr)


class BinaryStream(io.BufferedIOBase):
    """A binary standard stream whose reads return `data` and whose writes
    are kept, or raise `error` when it is given."""

    def __init__(self, data=b"", error=None):
        super().__init__()
        self.data = data
        self.error = error
        self.written = bytearray()

    def readable(self):
        return True

    def writable(self):
        return True

    def read1(self, size=-1):
        if self.error is not None:
            raise self.error
        data, self.data = self.data, b""
        return data

    read = read1

    def write(self, data):
        if self.error is not None:
            raise self.error
        self.written += data
        return len(data)


def failure(number):
    return OSError(number, os.strerror(number))


@pytest.fixture
def streams(monkeypatch):
    """Replaces stdin and stdout by text streams over BinaryStream objects;
    sets them up with the arguments of BinaryStream."""

    def replace(name, **arguments):
        stream = BinaryStream(**arguments)
        monkeypatch.setattr(sys, name, io.TextIOWrapper(stream, write_through=True))
        return stream

    return replace


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["--line-buffered"],
        ["--shorten"],
        ["_ZN3fooE"],
        ["--strict", "_ZN3fooE"],
        ["--version"],
        ["--help"],
    ],
)
@pytest.mark.parametrize("number", [errno.ENOSPC, errno.EIO])
def test_a_failed_write_to_stdout_is_one_line(capsysbinary, streams, argv, number):
    streams("stdin", data=b"at _ZN3fooE\n")
    streams("stdout", error=failure(number))
    assert main(argv) == 2
    expected = "tolvimer: error writing to <stdout>: {}\n".format(os.strerror(number))
    assert capsysbinary.readouterr().err == expected.encode()


def test_a_failed_write_to_an_output_file_names_it(capsysbinary, streams, tmp_path, monkeypatch):
    streams("stdin", data=b"at _ZN3fooE\n")
    target = tmp_path / "out.txt"
    real_open = open

    def full_disk_open(path, mode="r", *args, **kwargs):
        file = real_open(path, mode, *args, **kwargs)
        if path == str(target):
            file.close()
            return BinaryStream(error=failure(errno.ENOSPC))
        return file

    monkeypatch.setattr("builtins.open", full_disk_open)
    assert main(["-o", str(target)]) == 2
    assert capsysbinary.readouterr().err == (
        "tolvimer: error writing to {}: No space left on device\n".format(target).encode()
    )


def test_a_failed_read_of_stdin_is_one_line(capsysbinary, streams):
    streams("stdin", error=failure(errno.EIO))
    stdout = streams("stdout")
    assert main([]) == 2
    assert capsysbinary.readouterr().err == b"tolvimer: error reading <stdin>: Input/output error\n"
    assert stdout.written == b""


def test_a_closed_pipe_is_quiet(capsysbinary, streams):
    streams("stdin", data=b"at _ZN3fooE\n")
    streams("stdout", error=BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE)))
    assert main([]) == 141
    assert capsysbinary.readouterr().err == b""
