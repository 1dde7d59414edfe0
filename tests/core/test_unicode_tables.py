"""The Unicode data behind the quoting of char and str literals.

The C++ table in demangle/v0/unicode_tables.cpp is generated from
tools/unicode/unicode-17.0-escape-data.txt. These tests keep the three in
step: the committed file must be what the generator writes, its table must
say exactly what the data says, the renderer must quote every code point as
the data says, and the data must hold the facts that the escaping of
literals depends on.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from tolvimer import demangle

REPO_ROOT = Path(__file__).resolve().parents[2]
GENERATOR = REPO_ROOT / "tools" / "gen_unicode_tables.py"
DATA = REPO_ROOT / "tools" / "unicode" / "unicode-17.0-escape-data.txt"
TABLES = REPO_ROOT / "demangle" / "v0" / "unicode_tables.cpp"

CODE_SPACE = 0x110000
NON_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
FIRST_COMBINING_MARK = 0x300


def run_generator(*args):
    return subprocess.run(
        [sys.executable, str(GENERATOR), *args],
        capture_output=True,
        text=True,
        check=False,
    )


class CharacterData:
    """The data file read into one flag array per property."""

    def __init__(self, path):
        self.properties = {}
        for line in path.read_text(encoding="ascii").splitlines():
            line = line.partition("#")[0].strip()
            if not line:
                continue
            span, name = (part.strip() for part in line.split(";"))
            first, _, last = span.partition("..")
            first = int(first, 16)
            last = int(last, 16) if last else first
            flags = self.properties.setdefault(name, bytearray(CODE_SPACE))
            flags[first : last + 1] = b"\x01" * (last - first + 1)

    def has(self, name, cp):
        return name in self.properties and self.properties[name][cp] == 1

    def category(self, cp):
        """The general category among those the file lists, or None."""
        found = [
            name for name in self.properties if name != "Grapheme_Extend" and self.has(name, cp)
        ]
        assert len(found) <= 1, f"U+{cp:04X} has several categories: {found}"
        return found[0] if found else None

    def non_printable_set(self):
        # Byte-wise OR of the flag arrays, done on big integers.
        union = 0
        for name in NON_PRINTABLE_CATEGORIES:
            union |= int.from_bytes(self.properties[name], "little")
        return bytearray(union.to_bytes(CODE_SPACE, "little"))

    def shown_as_is(self):
        """A byte per code point, 1 when quoting writes it as it is: printable
        (U+0020 to U+007E, and from U+007F on no category of
        NON_PRINTABLE_CATEGORIES) and, from U+0300 on, not Grapheme_Extend."""
        extend = bytearray(self.properties["Grapheme_Extend"])
        extend[:FIRST_COMBINING_MARK] = bytes(FIRST_COMBINING_MARK)
        escaped = int.from_bytes(self.non_printable_set(), "little") | int.from_bytes(
            extend, "little"
        )
        flags = bytearray(
            escaped.to_bytes(CODE_SPACE, "little").translate(bytes([1, 0]) + bytes(254))
        )
        flags[0x20:0x7F] = b"\x01" * (0x7F - 0x20)
        return flags


@pytest.fixture(scope="module")
def data():
    return CharacterData(DATA)


@pytest.fixture(scope="module")
def generated_source():
    return TABLES.read_text(encoding="ascii")


def parse_shown_as_is(source):
    """The two-level table of the generated file, expanded to a byte per
    code point."""
    block_of = re.search(r"BLOCK_OF\[BLOCK_COUNT\] = \{(.*?)\n\};", source, re.S)
    blocks = re.search(r"BLOCKS\[DISTINCT_BLOCKS\]\[4\] = \{(.*?)\n\};", source, re.S)
    assert block_of and blocks, f"no two-level table in {TABLES}"
    patterns = [
        bytes((int(word, 16) >> bit) & 1 for word in words for bit in range(64))
        for words in re.findall(
            r"\{" + ", ".join([r"0x([0-9A-F]{16})u"] * 4) + r"\}", blocks.group(1)
        )
    ]
    numbers = [int(number) for number in re.findall(r"\d+", block_of.group(1))]
    return bytearray(b"".join(patterns[number] for number in numbers))


def test_generated_file_is_up_to_date():
    result = run_generator("--check")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(
            lambda text: text.replace("0x0000000000000000u", "0x0000000000000001u", 1),
            id="bit",
        ),
        pytest.param(lambda text: text + "\n", id="trailing-newline"),
        pytest.param(lambda text: "", id="empty"),
    ],
)
def test_check_mode_rejects_a_stale_file(tmp_path, generated_source, edit):
    stale = edit(generated_source)
    assert stale != generated_source
    target = tmp_path / "unicode_tables.cpp"
    target.write_bytes(stale.encode("ascii"))
    result = run_generator("--check", "--output", str(target))
    assert result.returncode == 1
    assert target.read_text(encoding="ascii") == stale


def test_generator_writes_the_committed_file(tmp_path):
    target = tmp_path / "out.cpp"
    result = run_generator("--output", str(target))
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == TABLES.read_bytes()


def test_table_matches_data(data, generated_source):
    table = parse_shown_as_is(generated_source)
    assert len(table) == CODE_SPACE
    assert table == data.shown_as_is()


def quoted(cp, shown):
    """How a str literal shows the code point `cp`."""
    fixed = {0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 0x22: '\\"', 0x5C: "\\\\"}
    if cp in fixed:
        return fixed[cp]
    return chr(cp) if shown[cp] else f"\\u{{{cp:x}}}"


def test_every_code_point_is_quoted_as_the_data_says(data):
    # Through the renderer, whose lookup of the table is what is checked
    # here: every scalar value in str constants of a few thousand each.
    shown = data.shown_as_is()
    scalars = [cp for cp in range(CODE_SPACE) if not 0xD800 <= cp <= 0xDFFF]
    for start in range(0, len(scalars), 4096):
        chunk = scalars[start : start + 4096]
        text = "".join(map(chr, chunk))
        expected = "".join(quoted(cp, shown) for cp in chunk)
        symbol = "_RINvC3foo3barKRe" + text.encode("utf-8").hex() + "_E"
        assert demangle(symbol) == f'foo::bar::<"{expected}">', f"U+{chunk[0]:04X}.."


# (code point, general category as listed in the data (None: a category the
# data does not list, so a printable one), Grapheme_Extend)
FACTS = [
    (0x0020, "Zs", False),  # printable all the same: the ASCII rule comes first
    (0x007E, None, False),
    (0x007F, "Cc", False),
    (0x0085, "Cc", False),
    (0x009F, "Cc", False),
    (0x00A0, "Zs", False),
    (0x00A1, None, False),
    (0x00AD, "Cf", False),
    (0x00E9, None, False),
    (0x0300, "Mn", True),
    (0x0488, "Me", True),
    (0x09BE, None, True),  # a vowel sign (Mc) that only Grapheme_Extend escapes
    (0x200B, "Cf", False),
    (0x200C, "Cf", True),
    (0x200F, "Cf", False),
    (0x2028, "Zl", False),
    (0x2029, "Zp", False),
    (0x20C1, None, False),  # new in Unicode 17.0
    (0x3000, "Zs", False),
    (0xD800, "Cs", False),
    (0xDFFF, "Cs", False),
    (0xE000, "Co", False),
    (0xF8FF, "Co", False),
    (0xFDD0, "Cn", False),
    (0xFEFF, "Cf", False),
    (0xFF9E, None, True),  # halfwidth sound marks (Lm)
    (0xFF9F, None, True),
    (0x1F600, None, False),
    (0x323B0, None, False),  # CJK ideographs new in Unicode 17.0
    (0x33479, None, False),
    (0x3347A, "Cn", False),
    (0xE0020, "Cf", True),
    (0xE0100, "Mn", True),
    (0xF0000, "Co", False),
    (0x10FFFD, "Co", False),
    (0x10FFFE, "Cn", False),
    (0x10FFFF, "Cn", False),
]


@pytest.mark.parametrize("cp, category, extend", FACTS, ids=[f"U+{cp:04X}" for cp, _, _ in FACTS])
def test_character_facts(data, cp, category, extend):
    assert data.category(cp) == category
    assert data.has("Grapheme_Extend", cp) == extend


def test_no_grapheme_extend_below_combining_marks(data):
    assert not any(data.properties["Grapheme_Extend"][:0x300])


def test_unassigned_count_matches_unicode_17(data):
    # Unicode 17.0 assigns 159801 graphic and format characters; with the
    # 65 controls, 2048 surrogates and 137468 private-use code points the
    # rest of the code space, 814730 code points, is unassigned.
    assert sum(data.properties["Cn"]) == CODE_SPACE - 159801 - 65 - 2048 - 137468
