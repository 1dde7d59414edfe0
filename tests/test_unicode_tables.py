"""The Unicode data behind the quoting of char and str literals.

The C++ tables in demangle/v0/unicode_tables.cpp are generated from
tools/unicode/unicode-17.0-escape-data.txt. These tests keep the three in
step: the committed file must be what the generator writes, its tables must
say exactly what the data says, and the data must hold the facts that the
escaping of literals depends on.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
GENERATOR = REPO_ROOT / "tools" / "gen_unicode_tables.py"
DATA = REPO_ROOT / "tools" / "unicode" / "unicode-17.0-escape-data.txt"
TABLES = REPO_ROOT / "demangle" / "v0" / "unicode_tables.cpp"

CODE_SPACE = 0x110000
NON_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}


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


@pytest.fixture(scope="module")
def data():
    return CharacterData(DATA)


@pytest.fixture(scope="module")
def generated_source():
    return TABLES.read_text(encoding="ascii")


def parse_range_table(source, name):
    found = re.search(r"constexpr CodePointRange " + name + r"\[\] = \{(.*?)\n\};", source, re.S)
    assert found, f"no table {name} in {TABLES}"
    flags = bytearray(CODE_SPACE)
    pairs = re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", found.group(1))
    assert pairs
    for first, last in pairs:
        first, last = int(first, 16), int(last, 16)
        flags[first : last + 1] = b"\x01" * (last - first + 1)
    return flags


def test_generated_file_is_up_to_date():
    result = run_generator("--check")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(
            lambda text: text.replace("{0x0000AD, 0x0000AD},", "{0x0000AD, 0x0000AE},", 1),
            id="range",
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


def test_non_printable_table_matches_data(data, generated_source):
    assert parse_range_table(generated_source, "NON_PRINTABLE") == data.non_printable_set()


def test_grapheme_extend_table_matches_data(data, generated_source):
    assert (
        parse_range_table(generated_source, "GRAPHEME_EXTEND") == data.properties["Grapheme_Extend"]
    )


def test_latin1_bitmap_matches_data(data, generated_source):
    found = re.search(r"LATIN1_PRINTABLE\[4\] = \{(.*?)\};", generated_source, re.S)
    assert found
    words = [int(word, 16) for word in re.findall(r"0x([0-9A-F]{16})u", found.group(1))]
    assert len(words) == 4
    non_printable = data.non_printable_set()
    for cp in range(0x100):
        expected = 0x20 <= cp <= 0x7E or (cp > 0x7E and not non_printable[cp])
        assert bool(words[cp >> 6] >> (cp & 63) & 1) == expected, f"U+{cp:04X}"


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
