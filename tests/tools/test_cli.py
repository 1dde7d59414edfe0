"""The command `tolvimer`: the SYMBOL argument mode and the text filter.

Every test runs the installed command-line module in a separate process
(`python -m tolvimer_tools`, or the console script itself) and works on bytes.
The expected texts were worked out by hand from the demangling rules.
"""

import importlib.metadata
import os
import shlex
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

CLI = [sys.executable, "-m", "tolvimer_tools"]
TIMEOUT = 120
POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX shell")

PANIC = "_ZN4core9panicking5panic17h0123456789abcdefE"
PARSE = "_ZN4boom5parse17hdc84f4275978761bE"
CLOSURE = "_ZN4boom4main28_$u7b$$u7b$closure$u7d$$u7d$17h83664c9ad1c2affaE"
FOLD = (
    "_ZN91_$LT$core..slice..iter..Iter$LT$T$GT$$u20$as$u20$"
    "core..iter..traits..iterator..Iterator$GT$4fold17hc62a15c9016c4e5bE"
)
UNWRAP_FAILED = "_RNvNtCsgEmfK2I1SDS_4core6result13unwrap_failed"
GENERIC = "_RINvNtC3foo3bar3bazjE"
DISAMBIGUATED = "_RNvCs9_3foo3bar"  # s9_: 9 + 2 = 0xb in the plain form


def run(args=(), stdin=b"", command=None):
    return subprocess.run(
        (command or CLI) + list(args),
        input=stdin,
        capture_output=True,
        timeout=TIMEOUT,
    )


def run_filter(stdin, *args):
    result = run(args, stdin)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    return result.stdout


# One line of input and the line the filter makes of it.
FILTER_LINES = [
    # Rust backtrace frames and their locations.
    (b"   3: " + PANIC.encode(), b"   3: core::panicking::panic"),
    (b"  12: " + CLOSURE.encode(), b"  12: boom::main::{{closure}}"),
    (
        b"   7: " + FOLD.encode(),
        b"   7: <core::slice::iter::Iter<T> as core::iter::traits::iterator::Iterator>::fold",
    ),
    (b"   0: " + UNWRAP_FAILED.encode(), b"   0: core::result::unwrap_failed"),
    (
        b"             at /rustc/59807616e/library/core/src/panicking.rs:114:5",
        b"             at /rustc/59807616e/library/core/src/panicking.rs:114:5",
    ),
    # perf script samples: an offset follows the symbol.
    (
        b"\t    55d0c0a1b2c3 " + PARSE.encode() + b"+0x1f (/home/dev/app/target/release/app)",
        b"\t    55d0c0a1b2c3 boom::parse+0x1f (/home/dev/app/target/release/app)",
    ),
    (b"\t    7f00 _RNvC3foo3bar+0x4 (/usr/bin/app)", b"\t    7f00 foo::bar+0x4 (/usr/bin/app)"),
    # Disassembly: inside angle brackets, with an offset or a colon.
    (b"  401234:\tcall   401000 <_RNvC3foo3bar>", b"  401234:\tcall   401000 <foo::bar>"),
    (b"  401239:\tjmp    401010 <_ZN3foo3barE+0x12>", b"  401239:\tjmp    401010 <foo::bar+0x12>"),
    (
        b"0000000000401000 <" + GENERIC.encode() + b">:",
        b"0000000000401000 <foo::bar::baz::<usize>>:",
    ),
    (b"  40123e:\tcall   401020 <_ZN3foo3barE@plt>", b"  40123e:\tcall   401020 <foo::bar@plt>"),
    # After `at `, in parentheses, after a backtick, in quotes.
    (b"==41==    at 0x4C2A: _ZN3foo3barE (lib.rs:3)", b"==41==    at 0x4C2A: foo::bar (lib.rs:3)"),
    (
        b"#4  0x000055555555a1b2 in _ZN3foo3barE () at src/main.rs:5",
        b"#4  0x000055555555a1b2 in foo::bar () at src/main.rs:5",
    ),
    (b"(_ZN3foo3barE)", b"(foo::bar)"),
    (b"frame #1: 0x1000 app`_ZN3foo3barE + 12", b"frame #1: 0x1000 app`foo::bar + 12"),
    (b"undefined reference to `_ZN3foo3barE'", b"undefined reference to `foo::bar'"),
    (b'["_RNvC3foo3bar", "_ZN3fooE"]', b'["foo::bar", "foo"]'),
    (b"_ZN3fooE,_RNvC3foo3bar;_ZN3barE", b"foo,foo::bar;bar"),
    # All prefixes.
    (b"ZN3fooE __ZN3fooE RNvC3foo3bar __RNvC3foo3bar", b"foo foo foo::bar foo::bar"),
    # Suffixes: a removed .llvm. suffix, kept trailing texts, a full stop.
    (b"_ZN3foo3barE.llvm.1234ABCD", b"foo::bar"),
    (b"_ZN3foo3barE.llvm.1234+0x8", b"foo::bar+0x8"),
    (b"<_ZN3foo3barE.llvm.1234@plt>", b"<foo::bar@plt>"),
    (b"<_RNvC3foo3bar.cold>", b"<foo::bar.cold>"),
    (b"_RNvC3foo3bar.constprop.0+0x10", b"foo::bar.constprop.0+0x10"),
    (b"it crashed in _ZN3foo3barE.", b"it crashed in foo::bar."),
    # A legacy name with `..` before an `@` suffix: the shorter extent.
    (b"<_ZN8foo..bar3bazE@plt>", b"<foo::bar::baz@plt>"),
    # Non-ASCII output.
    (
        b"_RNvNtCshzQw0I2XqtW_13unicode_namesu9gre_6ka8lu10mnchen_3ya",
        "unicode_names::grüße::münchen".encode(),
    ),
    (
        b"_ZN13unicode_names13gr$ufc$$udf$e11m$ufc$nchen17h090f47cb97381324E",
        "unicode_names::grüße::münchen".encode(),
    ),
    # Invalid UTF-8 around and next to symbols is kept byte for byte.
    (b"\xff\xfe _ZN3fooE \xc3(", b"\xff\xfe foo \xc3("),
    (b"\xff_ZN3fooE\xe9", b"\xfffoo\xe9"),
    (b"\x80\x81\x82 no symbol \xc0", b"\x80\x81\x82 no symbol \xc0"),
    # A carriage return before the line feed stays.
    (b"   3: _ZN3foo3barE\r", b"   3: foo::bar\r"),
    # Texts that hold no symbol.
    (b"", b""),
    (b"thread 'main' panicked at src/main.rs:2:5:", b"thread 'main' panicked at src/main.rs:2:5:"),
    (b"README RUST RPC RAII ZNAME R2D2 Rx ZN", b"README RUST RPC RAII ZNAME R2D2 Rx ZN"),
    # Symbol prefixes that do not begin a symbol are left as they are.
    (b"_ZN3foo", b"_ZN3foo"),
    (b"_ZN5fooE", b"_ZN5fooE"),
    (b"_ZN3fooEabc", b"_ZN3fooEabc"),
    (b"_R3foo _R _RNvC3foo3barx", b"_R3foo _R _RNvC3foo3barx"),
    (b"___ZN3fooE", b"___ZN3fooE"),
    (b"_RNvB_3foo", b"_RNvB_3foo"),  # recognised, but the rendering fails
    # Names that demangle to nothing are not replaced by nothing.
    (
        b"ZNE _ZNE.cold <_ZN0E> _ZN17h0123456789abcdefE",
        b"ZNE _ZNE.cold <_ZN0E> _ZN17h0123456789abcdefE",
    ),
    # Only at the start of a token: not inside a word or a dotted name.
    (
        b"a_ZN3fooE x.ZN3fooE $_ZN3fooE 9RNvC3foo3bar",
        b"a_ZN3fooE x.ZN3fooE $_ZN3fooE 9RNvC3foo3bar",
    ),
    (b"foo::_ZN3fooE", b"foo::foo"),
]


@pytest.fixture(scope="module")
def filtered_lines():
    """All FILTER_LINES through one run of the filter, line by line."""
    stdin = b"".join(line + b"\n" for line, _ in FILTER_LINES)
    return dict(zip((line for line, _ in FILTER_LINES), run_filter(stdin).split(b"\n")))


@pytest.mark.parametrize("line, expected", FILTER_LINES)
def test_filter_line(filtered_lines, line, expected):
    assert filtered_lines[line] == expected


def test_filter_last_line_without_line_feed():
    assert run_filter(b"   3: " + PANIC.encode()) == b"   3: core::panicking::panic"
    assert run_filter(b"a\nb _ZN3fooE") == b"a\nb foo"


BACKTRACE = (
    "thread 'main' panicked at src/main.rs:2:36:\n"
    "called `Result::unwrap()` on an `Err` value: ParseIntError { kind: InvalidDigit }\n"
    "stack backtrace:\n"
    f"   0: {UNWRAP_FAILED}\n"
    "             at /rustc/59807616e/library/core/src/result.rs:1704:5\n"
    f"   1: {PARSE}\n"
    "             at ./src/main.rs:2:5\n"
    f"   2: {CLOSURE}\n"
    "             at ./src/main.rs:5:50\n"
    f"   3: {FOLD}\n"
    "             at /rustc/59807616e/library/core/src/slice/iter/macros.rs:255:27\n"
).encode()

BACKTRACE_DEMANGLED = (
    "thread 'main' panicked at src/main.rs:2:36:\n"
    "called `Result::unwrap()` on an `Err` value: ParseIntError { kind: InvalidDigit }\n"
    "stack backtrace:\n"
    "   0: core::result::unwrap_failed\n"
    "             at /rustc/59807616e/library/core/src/result.rs:1704:5\n"
    "   1: boom::parse\n"
    "             at ./src/main.rs:2:5\n"
    "   2: boom::main::{{closure}}\n"
    "             at ./src/main.rs:5:50\n"
    "   3: <core::slice::iter::Iter<T> as core::iter::traits::iterator::Iterator>::fold\n"
    "             at /rustc/59807616e/library/core/src/slice/iter/macros.rs:255:27\n"
).encode()


def test_filter_backtrace():
    assert run_filter(BACKTRACE) == BACKTRACE_DEMANGLED


def test_filter_keeps_windows_line_endings():
    stdin = BACKTRACE.replace(b"\n", b"\r\n")
    assert run_filter(stdin) == BACKTRACE_DEMANGLED.replace(b"\n", b"\r\n")


def test_filter_include_hash():
    stdin = f"{PANIC} <{DISAMBIGUATED}+0x4>\n".encode()
    assert run_filter(stdin) == b"core::panicking::panic <foo::bar+0x4>\n"
    assert (
        run_filter(stdin, "--include-hash")
        == b"core::panicking::panic::h0123456789abcdef <foo[b]::bar+0x4>\n"
    )


def test_filter_include_hash_keeps_a_lone_hash_element():
    stdin = b"_ZN17h0123456789abcdefE\n"
    assert run_filter(stdin) == stdin
    assert run_filter(stdin, "--include-hash") == b"h0123456789abcdef\n"


def test_filter_empty_input():
    assert run_filter(b"") == b""


def test_filter_long_line_is_demangled_everywhere():
    # Lines of several MB without a line feed are processed in pieces cut at
    # blanks; no symbol may be cut in two.
    line = b"_ZN3fooE \x00_RNvC3foo3bar\t" * 200_000
    assert run_filter(line) == b"foo \x00foo::bar\t" * 200_000
    # One token longer than a piece.
    long_token = b"x" * 3_000_000 + b"_ZN3fooE"
    assert run_filter(long_token + b" _ZN3fooE\n") == long_token + b" foo\n"


def test_filter_many_lines():
    lines = [f"{i:>6}: {PANIC} {DISAMBIGUATED}.llvm.{i:X}" for i in range(100_000)]
    stdin = ("\n".join(lines) + "\n").encode()
    expected = "".join(f"{i:>6}: core::panicking::panic foo::bar\n" for i in range(100_000))
    assert run_filter(stdin) == expected.encode()


def read_line(stream, timeout=30):
    """Reads one line from `stream`, or returns None after `timeout`."""
    lines = []
    reader = threading.Thread(target=lambda: lines.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return lines[0] if lines else None


@pytest.mark.parametrize("args", [[], ["--line-buffered"]], ids=["plain", "line-buffered"])
def test_filter_streams_each_line(args):
    # Without the option too: the output is flushed whenever the input has
    # nothing more for the moment.
    process = subprocess.Popen(CLI + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        # Each line comes out before the next one is written.
        for symbol, expected in [(b"_ZN3fooE", b"foo\n"), (b"_RNvC3foo3bar", b"foo::bar\n")]:
            process.stdin.write(b"at " + symbol + b"\n")
            process.stdin.flush()
            assert read_line(process.stdout) == b"at " + expected
        process.stdin.close()
        assert process.stdout.read() == b""
        assert process.wait(TIMEOUT) == 0
    finally:
        process.kill()
        process.wait()


@POSIX_ONLY
@pytest.mark.parametrize(
    "stream, options",
    [("stdin", []), ("stdout", []), ("stdout", ["-u"])],
    ids=["stdin", "stdout", "stdout-unbuffered"],
)
def test_filter_with_a_non_blocking_standard_stream(stream, options):
    # The other end of a pipe may set it non-blocking, which the filter
    # shares: input that has not arrived yet is waited for, and output
    # that the pipe cannot take yet is written later, not dropped.
    lines = [b"%d at _ZN3foo3barE\n" % number for number in range(100_000)]
    reader, writer = os.pipe()
    os.set_blocking(reader if stream == "stdin" else writer, False)
    pipes = {"stdin": reader} if stream == "stdin" else {"stdout": writer}
    process = subprocess.Popen(
        [sys.executable] + options + ["-m", "tolvimer_tools"],
        stdin=pipes.get("stdin", subprocess.PIPE),
        stdout=pipes.get("stdout", subprocess.PIPE),
        stderr=subprocess.PIPE,
    )
    os.close(reader if stream == "stdin" else writer)
    try:
        if stream == "stdin":
            # Pauses between pieces, so that the filter finds nothing to read.
            def feed():
                with open(writer, "wb", buffering=0) as pipe:
                    for start in range(0, len(lines), 20_000):
                        pipe.write(b"".join(lines[start : start + 20_000]))
                        time.sleep(0.05)

            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            output = process.stdout.read()
            feeder.join(TIMEOUT)
        else:
            # A reader slower than the filter, so that the pipe fills up.
            feeder = threading.Thread(
                target=lambda: (process.stdin.write(b"".join(lines)), process.stdin.close()),
                daemon=True,
            )
            feeder.start()
            chunks = []
            with open(reader, "rb", buffering=0) as pipe:
                for chunk in iter(lambda: pipe.read(1 << 16), b""):
                    chunks.append(chunk)
                    time.sleep(0.001)
            feeder.join(TIMEOUT)
            output = b"".join(chunks)
        assert process.wait(TIMEOUT) == 0, process.stderr.read()
        assert output == b"".join(b"%d at foo::bar\n" % number for number in range(100_000))
    finally:
        process.kill()
        process.wait()
        for pipe in (process.stdin, process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()


@pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal")
def test_filter_flushes_each_line_to_a_terminal():
    import pty

    controller, terminal = pty.openpty()
    process = subprocess.Popen(CLI, stdin=subprocess.PIPE, stdout=terminal)
    os.close(terminal)
    try:
        process.stdin.write(b"at _ZN3fooE\n")
        process.stdin.flush()
        with os.fdopen(controller, "rb", buffering=0) as output:
            line = read_line(output)
            assert line is not None and line.rstrip(b"\r\n") == b"at foo"
            process.stdin.close()
            assert process.wait(TIMEOUT) == 0
    finally:
        process.kill()
        process.wait()


def test_filter_input_and_output_files(tmp_path):
    source = tmp_path / "backtrace.txt"
    source.write_bytes(BACKTRACE)
    target = tmp_path / "demangled.txt"
    result = run(["-i", str(source), "-o", str(target)])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert target.read_bytes() == BACKTRACE_DEMANGLED
    # `-` stands for stdin and stdout.
    assert run(["-i", "-", "-o", "-"], BACKTRACE).stdout == BACKTRACE_DEMANGLED
    assert run(["-i", str(source)]).stdout == BACKTRACE_DEMANGLED
    # The output file is replaced, not appended to.
    run(["-i", str(source), "-o", str(target)])
    assert target.read_bytes() == BACKTRACE_DEMANGLED


def test_arguments_one_line_each():
    result = run(
        [PANIC, UNWRAP_FAILED, "main", GENERIC, "_ZN3foo3barE.llvm.12AB", "_RNvC3foo3bar.cold"]
    )
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout == (
        b"core::panicking::panic\n"
        b"core::result::unwrap_failed\n"
        b"main\n"
        b"foo::bar::baz::<usize>\n"
        b"foo::bar\n"
        b"foo::bar.cold\n"
    )


def test_arguments_are_whole_symbols():
    # An argument is demangled as a whole, never searched for symbols.
    result = run(["_ZN3foo3barE+0x10", "at _ZN3fooE", "_ZN3foo3barE.llvm.12AB"])
    assert result.stdout == b"_ZN3foo3barE+0x10\nat _ZN3fooE\nfoo::bar\n"


def test_arguments_include_hash():
    result = run(["--include-hash", PANIC, DISAMBIGUATED])
    assert result.stdout == b"core::panicking::panic::h0123456789abcdef\nfoo[b]::bar\n"


def test_arguments_non_ascii_output():
    result = run(["_ZN13unicode_names13gr$ufc$$udf$e11m$ufc$nchen17h090f47cb97381324E"])
    assert result.stdout == "unicode_names::grüße::münchen\n".encode()


STRICT_FAILURES = [
    ("main", "not a valid Rust mangled symbol: main"),
    ("_ZN3foo", "not a valid Rust mangled symbol: _ZN3foo"),
    ("_RNvB_3foo", "recursion limit reached while demangling: _RNvB_3foo"),
    ("_ZN16{invalid syntax}E", "invalid syntax while demangling: _ZN16{invalid syntax}E"),
    (
        "_ZN20{size limit reached}E",
        "size limit reached while demangling: _ZN20{size limit reached}E",
    ),
]


@pytest.mark.parametrize("symbol, message", STRICT_FAILURES)
def test_strict_reports_the_error_and_goes_on(symbol, message):
    result = run(["--strict", "_ZN3fooE", symbol, "_RNvC3foo3bar"])
    assert result.returncode == 1
    assert result.stdout == b"foo\nfoo::bar\n"
    assert result.stderr.decode().splitlines() == ["tolvimer: " + message]


@pytest.mark.parametrize("symbol, message", STRICT_FAILURES)
def test_without_strict_a_failure_is_printed_unchanged(symbol, message):
    result = run(["_ZN3fooE", symbol])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"foo\n" + symbol.encode() + b"\n"


def test_strict_reports_every_failure():
    result = run(["--strict", "main", "_ZN3fooE", "also_not"])
    assert result.returncode == 1
    assert result.stdout == b"foo\n"
    assert result.stderr.decode().splitlines() == [
        "tolvimer: not a valid Rust mangled symbol: main",
        "tolvimer: not a valid Rust mangled symbol: also_not",
    ]


def test_strict_succeeds_when_all_demangle():
    result = run(["--strict", "_ZN3fooE", "_RNvC3foo3bar"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"foo\nfoo::bar\n", b"")


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX command lines are bytes")
def test_argument_that_is_not_utf8():
    argument = b"_ZN3foo\xffE"
    result = subprocess.run(CLI + [argument], capture_output=True, timeout=TIMEOUT)
    assert (result.returncode, result.stdout, result.stderr) == (0, argument + b"\n", b"")
    result = subprocess.run(CLI + ["--strict", argument], capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"tolvimer: not a valid Rust mangled symbol: _ZN3foo")


def test_arguments_to_an_output_file(tmp_path):
    target = tmp_path / "out.txt"
    result = run(["-o", str(target), "_ZN3fooE", "main"])
    assert (result.returncode, result.stdout) == (0, b"")
    assert target.read_bytes() == b"foo\nmain\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["-i", "{missing}"], b"missing.txt"),
        (["-o", "{tmp}/no/such/dir/out.txt"], b"out.txt"),
        (["-i", "{tmp}"], b"tolvimer: "),
    ],
)
def test_unusable_files_exit_with_status_2(tmp_path, args, message):
    args = [a.format(missing=tmp_path / "missing.txt", tmp=tmp_path) for a in args]
    result = run(args, b"_ZN3fooE\n")
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.startswith(b"tolvimer: ")
    assert message in result.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--strict"], b"--strict applies to SYMBOL arguments only"),
        (["-i", "x.txt", "_ZN3fooE"], b"cannot be combined with SYMBOL"),
        (["--no-such-option"], b"unrecognized arguments"),
        (["-i"], b"expected one argument"),
        (["--shorten", "--include-hash"], b"--shorten cannot be combined with --include-hash"),
        (["_ZN3fooE", "--strict", "main"], b"unrecognized arguments: main"),
        (["--input=x.txt", "_ZN3fooE"], b"cannot be combined with SYMBOL"),
    ],
)
def test_usage_errors_exit_with_status_2(args, message):
    result = run(args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert b"usage: tolvimer" in result.stderr
    assert message in result.stderr


def test_output_file_may_not_be_the_input_file(tmp_path):
    source = tmp_path / "log.txt"
    source.write_bytes(b"_ZN3fooE\n")
    result = run(["-i", str(source), "-o", str(source)])
    assert result.returncode == 2
    assert b"the output file is the input file" in result.stderr
    assert source.read_bytes() == b"_ZN3fooE\n"


def test_help():
    result = run(["--help"])
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode()
    assert text.startswith("usage: tolvimer ")
    for option in [
        "--include-hash",
        "--shorten",
        "--strict",
        "-i FILE",
        "-o FILE",
        "--line-buffered",
        "--version",
        "SYMBOL",
    ]:
        assert option in text
    assert "examples:" in text
    assert "exit status:" in text


@pytest.mark.skipif(sys.platform == "win32", reason="needs SIGPIPE")
@pytest.mark.parametrize(
    "command",
    [CLI, CLI + ["--line-buffered"], [sys.executable, "-u", "-m", "tolvimer_tools"]],
    ids=["plain", "line-buffered", "unbuffered"],
)
def test_closed_output_pipe_ends_quietly(command):
    reader_gone = subprocess.Popen(
        command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    reader_gone.stdout.close()
    _, stderr = reader_gone.communicate(b"_ZN3fooE\n" * 200_000, timeout=TIMEOUT)
    assert reader_gone.returncode == 141
    assert stderr == b""


FULL = "/dev/full"


@pytest.mark.skipif(not os.path.exists(FULL), reason="needs /dev/full")
@pytest.mark.parametrize(
    "args, output",
    [
        ([], "<stdout>"),
        (["--line-buffered"], "<stdout>"),
        (["_ZN3fooE", "main"], "<stdout>"),
        (["--version"], "<stdout>"),
        (["--help"], "<stdout>"),
        (["-o", FULL], FULL),
        (["-o", FULL, "_ZN3fooE"], FULL),
    ],
)
@pytest.mark.parametrize("unbuffered", [False, True])
def test_a_full_disk_is_reported_on_one_line(args, output, unbuffered):
    command = [sys.executable] + (["-u"] if unbuffered else []) + ["-m", "tolvimer_tools"] + args
    with open(FULL, "wb") as full:
        result = subprocess.run(
            command,
            input=b"at _ZN3fooE\n" * 10_000,
            stdout=full,
            stderr=subprocess.PIPE,
            timeout=TIMEOUT,
        )
    assert result.returncode == 2
    assert (
        result.stderr.decode() == f"tolvimer: error writing to {output}: No space left on device\n"
    )


def console_script():
    try:
        distribution = importlib.metadata.distribution("tolvimer")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tolvimer is not installed from its wheel")
    scripts = [
        Path(str(distribution.locate_file(path)))
        for path in distribution.files or []
        if path.name in ("tolvimer", "tolvimer.exe")
    ]
    assert len(scripts) == 1
    return [str(scripts[0])]


@pytest.mark.parametrize("script", [False, True], ids=["module", "console-script"])
@pytest.mark.parametrize(
    "args, status",
    [
        (["--help"], 0),
        (["--version"], 0),
        (["--strict", "main"], 1),
        (["--no-such-option"], 2),
        (["--strict"], 2),
    ],
)
def test_the_commands_exit_with_the_status_of_main(script, args, status):
    result = run(args, command=console_script() if script else None)
    assert result.returncode == status
    assert b"Traceback" not in result.stderr


def test_console_script_is_installed():
    scripts = console_script()
    result = run(["_ZN3fooE"], command=scripts)
    assert (result.returncode, result.stdout) == (0, b"foo\n")
    result = run(command=scripts, stdin=b"at _ZN3fooE\n")
    assert (result.returncode, result.stdout) == (0, b"at foo\n")


@pytest.mark.parametrize(
    "args, expected",
    [
        # The usual spellings are parsed without argparse; the others by
        # argparse, with the same meaning.
        (["--include-hash", "_RNvCs9_3foo3bar"], b"foo[b]::bar\n"),
        (["--incl", "_RNvCs9_3foo3bar"], b"foo[b]::bar\n"),
        (["--", "--strict", "_ZN3fooE"], b"--strict\nfoo\n"),
        (["-", "_ZN3fooE"], b"-\nfoo\n"),
        (["--strict", "_ZN3fooE", "--include-hash"], b"foo\n"),
    ],
)
def test_option_spellings(args, expected):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


def test_version():
    result = run(["--version"])
    version = importlib.metadata.version("tolvimer")
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        f"tolvimer {version}\n".encode(),
        b"",
    )
    assert run(["--include-hash", "--version", "_ZN3fooE"]).stdout == result.stdout


SHORTEN_INPUT = (
    "   0: std::rt::lang_start_internal::h0123456789abcdef\n"
    "   1: <std[8e67d2c3a1f20b45]::io::Stdout as core[c1f1a4ba060b9bfa]::fmt::Write>::write_fmt\n"
    "   2: _ZN4boom5parse17hdc84f4275978761bE at v[0] and m[1][2]\n"
).encode()


def test_filter_shorten():
    assert (
        run_filter(SHORTEN_INPUT, "--shorten")
        == (
            "   0: std::rt::lang_start_internal\n"
            "   1: <std::io::Stdout as core::fmt::Write>::write_fmt\n"
            "   2: boom::parse at v[0] and m[1][2]\n"
        ).encode()
    )
    # Without the option names that are already demangled stay as they are.
    assert run_filter(SHORTEN_INPUT).splitlines()[:2] == SHORTEN_INPUT.splitlines()[:2]


def test_arguments_shorten():
    result = run(["--shorten", "core::panicking::panic::h0123456789abcdef", PANIC, "main"])
    assert result.stdout == b"core::panicking::panic\ncore::panicking::panic\nmain\n"


def run_shell(script, tmp_path):
    """Runs `script` with $CLI standing for the command."""
    command = " ".join(shlex.quote(part) for part in CLI)
    return subprocess.run(
        ["/bin/sh", "-c", script.replace("$CLI", command)],
        cwd=str(tmp_path),
        capture_output=True,
        timeout=TIMEOUT,
    )


@POSIX_ONLY
@pytest.mark.parametrize("closed", ["<&-", ">&-", "<&- >&-", "<&- >&- 2>&-"])
def test_files_work_with_the_standard_streams_closed(tmp_path, closed):
    (tmp_path / "in.txt").write_bytes(b"at _ZN3fooE\n")
    result = run_shell(f"$CLI -i in.txt -o out.txt {closed}; echo $? > status", tmp_path)
    assert (tmp_path / "status").read_text() == "0\n", result.stderr
    assert (tmp_path / "out.txt").read_bytes() == b"at foo\n"
    result = run_shell(f"$CLI -o out2.txt _ZN3fooE main {closed}; echo $? > status", tmp_path)
    assert (tmp_path / "status").read_text() == "0\n", result.stderr
    assert (tmp_path / "out2.txt").read_bytes() == b"foo\nmain\n"


@POSIX_ONLY
@pytest.mark.parametrize(
    "command, message",
    [
        ("$CLI -o out.txt <&-", b"tolvimer: standard input is closed\n"),
        ("$CLI _ZN3fooE >&-", b"tolvimer: standard output is closed\n"),
        ("$CLI -i in.txt >&-", b"tolvimer: standard output is closed\n"),
        ("$CLI --version >&-", b"tolvimer: standard output is closed\n"),
    ],
)
def test_a_closed_standard_stream_that_is_needed_is_an_error(tmp_path, command, message):
    (tmp_path / "in.txt").write_bytes(b"at _ZN3fooE\n")
    result = run_shell(command + "; echo $? >&2", tmp_path)
    assert result.stderr == message + b"2\n"


LAZY_IMPORTS = """
import sys
before = set(sys.modules)
import tolvimer_tools
status = tolvimer_tools.main(sys.argv[1:])
sys.stdout.flush()
print(sorted(set(sys.modules) - before), file=sys.stderr)
"""


@pytest.mark.parametrize(
    "args, stdin, allowed",
    [
        # One symbol: nothing beyond the package and the extension module.
        (["_ZN3fooE"], b"", set()),
        (["--strict", "main", "_ZN3fooE"], b"", set()),
        # The filter: the native engine, its module and _text, and select to
        # wait for the input, but neither re nor argparse.
        ([], b"at _ZN3fooE\n", {"tolvimer_tools._text", "tolvimer_tools._scan", "select"}),
        # Empty input: not even the engine.
        ([], b"", {"tolvimer_tools._text"}),
    ],
)
def test_start_up_imports_only_what_it_needs(args, stdin, allowed):
    result = subprocess.run(
        [sys.executable, "-c", LAZY_IMPORTS] + args,
        input=stdin,
        capture_output=True,
        timeout=TIMEOUT,
    )
    loaded = set(eval(result.stderr.decode().splitlines()[-1]))
    own = {"__future__", "tolvimer", "tolvimer_tools", "tolvimer_tools._command"}
    # io: every interpreter before 3.14 has it loaded at start-up.
    own.add("io")
    assert "argparse" not in loaded and "typing" not in loaded
    assert loaded - own - allowed == set()
