"""The reference engine of the text filter: the rules of tolvimer_tools'
native engine (src/_scan/rewriter.cpp) written with regular expressions and
a call of `tolvimer.demangle` per candidate.

PythonRewriter is a tolvimer_tools._text.Rewriter: the tests compare it with
the native engine byte for byte (tests/tools/test_scan_differential.py), the
`engine` fixture puts it in the place of the native one behind the public
functions (through `_text.new_rewriter`), and bench/cli_throughput.py times
the command with it. Nothing of the package uses it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from tolvimer import DemangleError, demangle
from tolvimer_tools._text import _SHORTEN, Rewriter

if TYPE_CHECKING:
    import re
    from typing import Callable, Iterator, List, Optional

    Write = Callable[[bytes], object]

# What may come before a candidate that begins with an underscore (`_ZN`,
# `__ZN`, `_R`, `__R`): anything but a name character, so that `a_ZN3fooE`,
# `x._RNvC3foo3bar` or `$_ZN3fooE` inside another name are left alone.
_NAME_CHARS = rb"A-Za-z0-9_$."

# A legacy name up to its first dot, after the `Z`: `N`, then the length of
# the first element or the closing `E`. Element texts hold escapes between
# `$` signs and `..` for `::`, so the rest of the name is matched by the
# suffix below, which allows `$` and `.`.
_LEGACY_NAME = rb"N[0-9E][A-Za-z0-9_$]*"

# A v0 name after its prefix: a tag that begins a path, then ASCII letters,
# digits and `_`. A path that is only a crate root (`C`) is never a symbol of
# its own, so `_RC3abc` is no candidate; nor is a back-reference (`B`), which
# cannot come first.
_V0_NAME = rb"[IMNXY][A-Za-z0-9_]*"

# The same after a bare `R`: only the two tags that begin the names of
# compiled items, a nested path and a generic instantiation.
_V0_BARE_NAME = rb"[IN][A-Za-z0-9_]*"

# The text after the first dot: the rest of a legacy name, a `.llvm.` suffix
# or a trailing text such as `.cold` or `.constprop.0`. Of the visible ASCII
# characters that the demangler accepts there, those that usually end a
# symbol in running text are left out: brackets, quotes, blanks, `+` (as in
# `+0x1f`), `,` `;` `:` `=` `|` `/` and `\`.
_SUFFIX_CHARS = rb"A-Za-z0-9_$.@!#%&*?^~\-"
_SUFFIX = rb"\.[" + _SUFFIX_CHARS + rb"]*"

# A bare prefix (`ZN`, `R`) is a capital letter followed by a letter, which
# is common in ordinary text, base64 above all. Such a candidate is taken
# only between the characters that tools print around symbols: before it,
# the start of the text, a blank, an opening bracket, a quote or a backtick,
# `,` or `;` (folded stacks); after it, the end of the text, a blank, a
# closing bracket, a quote or a backtick, `,` `;` `:`, `@` (as in `@plt`)
# or `+` and a digit (an offset such as `+0x1f`).
_BARE_BEFORE = rb"\t\n\v\f\r <(\[{'\"`,;"
_BARE_AFTER = rb"[\t\n\v\f\r >)\]}'\"`,;:]|\+[0-9]|\Z"
_BARE_END = (
    # With a suffix, `@` cannot follow: it would belong to the suffix, and
    # taking it as the end would cut the suffix short.
    rb"(?:" + _SUFFIX + rb"(?=" + _BARE_AFTER + rb")" + rb"|(?=" + _BARE_AFTER + rb"|@))"
)


def _after_underscore(char: bytes) -> bytes:
    # The literal character comes first and the look-behind second, so that
    # every alternative of the pattern begins with a literal character and
    # the regular expression engine skips quickly to the next `_`, `Z` or `R`.
    return char + rb"(?<![" + _NAME_CHARS + rb"]" + char + rb")"


def _after_bare(char: bytes) -> bytes:
    return char + rb"(?<![^" + _BARE_BEFORE + rb"]" + char + rb")"


_UNDERSCORE_FORMS = (
    _after_underscore(b"_")
    + rb"_?(?:Z"
    + _LEGACY_NAME
    + rb"|R"
    + _V0_NAME
    + rb")"
    + rb"(?:"
    + _SUFFIX
    + rb")?"
)
_BARE_LEGACY = _after_bare(b"Z") + _LEGACY_NAME + _BARE_END
_BARE_V0 = _after_bare(b"R") + _V0_BARE_NAME + _BARE_END

# One group around the whole candidate: `split` returns the text between the
# candidates at the even indices and the candidates at the odd ones.
_CANDIDATE = rb"(" + _UNDERSCORE_FORMS + rb"|" + _BARE_LEGACY + rb"|" + _BARE_V0 + rb")"

# The same without the bare forms. Its every match begins with `_`, which
# lets the regular expression engine look for the next `_` with a fast loop
# instead of testing every byte against a set; it is more than twice as fast
# on symbol-free text. Text in which the two searches below find no bare
# candidate has no bare candidate for _CANDIDATE either, so this pattern
# splits it exactly as _CANDIDATE would: the much more common case.
_UNDERSCORE_CANDIDATE = rb"(" + _UNDERSCORE_FORMS + rb")"

# The bytes that can occur in a candidate or right after one where the
# candidate's acceptance depends on the next byte as well (`+` of `+0x1f`).
# Every other byte is a separator.
_RUN_CHARS = _SUFFIX_CHARS + rb"+"

# The bytes that shortening (_SHORTEN) adds to the run characters: those of
# `::` and of the brackets of a disambiguator.
_SHORTEN_CHARS = rb":\[\]"


def _separator_patterns(run_chars: bytes) -> tuple[re.Pattern[bytes], re.Pattern[bytes]]:
    import re

    first = re.compile(rb"[^" + run_chars + rb"]")
    # Only the last separator is followed by run characters up to the end;
    # each try stops at the next separator, so a search is linear.
    last = re.compile(rb"[^" + run_chars + rb"](?=[" + run_chars + rb"]*\Z)")
    return first, last


# Where a shorter extent of a failed candidate may end: before an `@` (as in
# `_ZN3foo..barE@plt`) or before a dot. Only the last few are tried.
_CUT_CHARS = rb"[.@]"
_MAX_CUTS = 8

# The `@` part of a candidate, from its first `@` to its end: `@` or `@@`,
# then one or more letters, digits, `_` and `.`. It names a symbol version
# (`@@GLIBC_2.2.5`, `@LIBFOO_1`) or what a tool points at (`@plt`, `@PLT`,
# `@GOTPCREL`), and is kept after the demangled name of what comes before
# it, so that an `.llvm.` suffix before it goes as it does at the end.
_AT_PART = rb"@@?[A-Za-z0-9_.]+"

# Candidates already seen, with their replacements: backtraces and profiles
# repeat the same symbols many times. The memory they hold is counted, and
# the cache is emptied when it passes _CACHE_BYTES.
#
# v0 back-references can make a short symbol demangle to up to a megabyte.
# A replacement longer than _EXPANSION times its candidate plus _SLACK is
# large: the cache holds an empty string for it instead, and it is demangled
# again each time it is written, on its own. Every other replacement is at
# most that long, which bounds the size of a rewritten piece.
_CACHE_BYTES = 1 << 24
_EXPANSION = 16
_SLACK = 64
_ENTRY_OVERHEAD = 100


def _cut_points(candidate: bytes) -> Iterator[int]:
    """Yields the ends of the shorter extents of `candidate`, longest first."""
    import re

    cuts = [match.start() for match in re.compile(_CUT_CHARS).finditer(candidate, 2)]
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


def _demangle_extent(candidate: bytes, include_hash: bool) -> Optional[bytes]:
    """Returns the demangled form of `candidate`, or of its longest shorter
    extent that demangles followed by the rest, or None."""
    text = candidate.decode("ascii")
    demangled = _demangle_name(text, include_hash)
    if demangled is not None:
        return demangled
    for end in _cut_points(candidate):
        demangled = _demangle_name(text[:end], include_hash)
        if demangled is not None:
            return demangled + candidate[end:]
    return None


# Legacy names of C++, which a C++ demangler shows and a Rust one would show
# wrongly: an element that begins with `_GLOBAL__N`, as the anonymous
# namespaces of C++ do (`_ZN12_GLOBAL__N_113single_threadE`), and no hash
# element at the end (`h` and 16 hexadecimal digits), which every legacy
# Rust name has. They are left for a C++ demangler further down a pipe.
_ANONYMOUS_NAMESPACE = b"_GLOBAL__N"


def _is_cxx_legacy_name(candidate: bytes) -> bool:
    """Whether `candidate` begins with a legacy name of C++ (see above)."""
    import re

    prefix = re.compile(rb"_{0,2}ZN").match(candidate)
    if prefix is None:
        return False
    at = prefix.end()
    length = re.compile(rb"[0-9]+")
    anonymous = False
    last = b""
    while at < len(candidate) and candidate[at : at + 1] != b"E":
        digits = length.match(candidate, at)
        if digits is None or int(digits.group()) > len(candidate) - digits.end():
            return False
        at = digits.end() + int(digits.group())
        last = candidate[digits.end() : at]
        anonymous = anonymous or last.startswith(_ANONYMOUS_NAMESPACE)
    if at >= len(candidate) or not anonymous:
        return False
    return re.compile(rb"h[0-9a-fA-F]{16}").fullmatch(last) is None


def demangle_candidate(candidate: bytes, include_hash: bool) -> bytes:
    """Returns the replacement of one candidate found in a text: the
    demangled form of what comes before its `@` part followed by that part;
    else its demangled form, or the demangled form of a shorter extent
    followed by the rest; else the candidate itself. A legacy name of C++
    stays as it is."""
    import re

    if _is_cxx_legacy_name(candidate):
        return candidate
    at = candidate.find(b"@")
    if at >= 0 and re.compile(_AT_PART).fullmatch(candidate, at) is not None:
        demangled = _demangle_extent(candidate[:at], include_hash)
        if demangled is not None:
            return demangled + candidate[at:]
    demangled = _demangle_extent(candidate, include_hash)
    return candidate if demangled is None else demangled


class _Replacements(dict[bytes, bytes]):
    """Maps candidates to their replacements, demangling those not seen."""

    def __init__(self, include_hash: bool) -> None:
        super().__init__()
        self.include_hash = include_hash
        self.size = 0
        self.large = 0  # how many empty strings for large ones were stored

    def __missing__(self, candidate: bytes) -> bytes:
        replacement = demangle_candidate(candidate, self.include_hash)
        if len(replacement) > _EXPANSION * len(candidate) + _SLACK:
            replacement = b""
            self.large += 1
        size = len(candidate) + len(replacement) + _ENTRY_OVERHEAD
        if self.size + size > _CACHE_BYTES:
            # `large` is not reset: a caller in another thread may hold an
            # empty string from before.
            self.clear()
            self.size = 0
        self[candidate] = replacement
        self.size += size
        return replacement


class PythonRewriter(Rewriter):
    """The engine written with regular expressions: the reference of the
    native engine."""

    def __init__(self, include_hash: bool, shorten: bool) -> None:
        import re

        self._include_hash = include_hash
        self._shorten = re.compile(_SHORTEN).sub if shorten else None
        first, last = _separator_patterns(_RUN_CHARS + (_SHORTEN_CHARS if shorten else b""))
        self._first_separator = first.search
        self._last_separator = last.search
        self._split_underscore = re.compile(_UNDERSCORE_CANDIDATE).split
        self._split = re.compile(_CANDIDATE).split
        self._bare_legacy = re.compile(_BARE_LEGACY).search
        self._bare_v0 = re.compile(_BARE_V0).search
        self._replacements = _Replacements(include_hash)
        self._lookup = self._replacements.__getitem__

    def first_separator(self, data: bytes) -> int:
        match = self._first_separator(data)
        return -1 if match is None else match.start()

    def find_last_separator(self, data: bytes) -> int:
        # Separators are common in long lines too: look near the end first.
        for start in (len(data) - 4096, len(data) - 65536, 0):
            match = self._last_separator(data, max(start, 0))
            if match is not None:
                return match.start()
            if start <= 0:
                break
        return -1

    def rewrite(self, piece: bytes, skip: int, write: Write) -> None:
        if self._shorten is not None:
            piece = self._shorten(rb"\1", piece)
        if self._bare_legacy(piece) is None and self._bare_v0(piece) is None:
            parts: List[bytes] = self._split_underscore(piece)
        else:
            parts = self._split(piece)
        if skip:
            parts[0] = parts[0][skip:]
        if len(parts) == 1:
            write(parts[0])
            return
        candidates = parts[1::2]
        if not self._replacements.large:
            parts[1::2] = map(self._lookup, candidates)
            if not self._replacements.large:
                write(b"".join(parts))
                return
        # The cache holds large replacements, which are demangled again
        # while the parts are written one by one.
        replacements = list(map(self._lookup, candidates))
        if b"" not in replacements:
            parts[1::2] = replacements
            write(b"".join(parts))
            return
        write(parts[0])
        for index, replacement in enumerate(replacements):
            if not replacement:
                replacement = demangle_candidate(candidates[index], self._include_hash)
            write(replacement)
            write(parts[2 * index + 2])
