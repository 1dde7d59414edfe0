"""The module object, its exception type and the call path of demangle().

These cover what the module itself decides: its attributes, the one-time
initialisation, how a demangling outcome becomes a str or a DemangleError,
and the messages that quote the symbol. The demangled texts used here are
short legacy names; the demangling rules themselves are tested elsewhere.
"""

import inspect
import subprocess
import sys
import textwrap

import pytest

import tolvimer
from tolvimer import DemangleError, demangle

HASHED = "_ZN3foo17h0123456789abcdefE"


def run_python(code):
    """Runs `code` in a fresh interpreter and returns its stdout."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


class TestModuleObject:
    def test_all_lists_the_exception_then_the_function(self):
        assert tolvimer.__all__ == ["DemangleError", "demangle"]
        assert type(tolvimer.__all__) is list

    def test_public_names_are_exactly_all(self):
        public = {name for name in vars(tolvimer) if not name.startswith("_")}
        assert public == {"DemangleError", "demangle"}

    def test_module_doc_is_empty_str(self):
        assert tolvimer.__doc__ == ""
        assert tolvimer.__name__ == "tolvimer"

    def test_star_import_brings_both_names(self):
        namespace = {}
        exec("from tolvimer import *", namespace)
        assert namespace["demangle"] is demangle
        assert namespace["DemangleError"] is DemangleError


class TestDemangleError:
    def test_class_properties(self):
        assert DemangleError.__bases__ == (ValueError,)
        assert DemangleError.__module__ == "tolvimer"
        assert DemangleError.__name__ == "DemangleError"
        assert DemangleError.__qualname__ == "DemangleError"
        assert DemangleError.__doc__ == "Raised when a symbol cannot be demangled."

    def test_has_no_attributes_of_its_own(self):
        own = {name for name in vars(DemangleError) if not name.startswith("__")}
        assert own == set()

    def test_instance_carries_the_message_as_its_only_argument(self):
        with pytest.raises(DemangleError) as caught:
            demangle("foo")
        assert caught.value.args == ("not a valid Rust mangled symbol: foo",)
        assert str(caught.value) == "not a valid Rust mangled symbol: foo"

    def test_is_caught_as_value_error(self):
        with pytest.raises(ValueError):
            demangle("foo")


class TestFunctionObject:
    def test_signature_and_doc(self):
        assert demangle.__text_signature__ == "(symbol, *, include_hash=False)"
        assert demangle.__doc__ is None
        assert str(inspect.signature(demangle)) == "(symbol, *, include_hash=False)"

    def test_bound_to_the_module(self):
        assert demangle.__name__ == "demangle"
        assert demangle.__qualname__ == "demangle"
        assert demangle.__module__ == "tolvimer"
        assert demangle.__self__ is tolvimer


def test_second_initialisation_is_refused():
    # Loading the same extension file under another full name makes the
    # import machinery call PyInit_tolvimer a second time.
    output = run_python(
        """
        import importlib.util
        import tolvimer

        elsewhere = importlib.util.spec_from_file_location("elsewhere.tolvimer", tolvimer.__file__)
        try:
            importlib.util.module_from_spec(elsewhere)
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("loaded twice")
        print(tolvimer.demangle("_ZN3foo3barE"))
        """
    )
    first, second = output.splitlines()
    assert first.startswith("ImportError:")
    assert "only once per interpreter process" in first
    assert second == "foo::bar"


class TestResult:
    def test_returns_an_exact_str(self):
        result = demangle("_ZN3foo3barE")
        assert result == "foo::bar"
        assert type(result) is str

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, "foo"),
            ({"include_hash": False}, "foo"),
            ({"include_hash": True}, "foo::h0123456789abcdef"),
        ],
        ids=["omitted", "false", "true"],
    )
    def test_include_hash_chooses_the_form(self, kwargs, expected):
        assert demangle(HASHED, **kwargs) == expected

    def test_symbol_by_keyword(self):
        assert demangle(symbol=HASHED, include_hash=True) == "foo::h0123456789abcdef"

    def test_str_subclass_is_read_by_its_text(self):
        class Symbol(str):
            def __str__(self):
                return "not this"

        assert demangle(Symbol("_ZN3foo3barE")) == "foo::bar"

    def test_empty_rendering_is_an_empty_str(self):
        assert demangle("_ZNE") == ""

    def test_output_with_nul_is_returned_whole(self):
        assert demangle("_ZN3a\x00bE") == "a\x00b"

    def test_non_ascii_output_is_decoded(self):
        assert demangle("_ZN8$u20ac$xE") == "\u20acx"


class TestNotASymbol:
    @pytest.mark.parametrize(
        "symbol",
        [
            "foo",
            "_ZN3fooEx",
            "_ZN3foo",
            # The suffix is removed before recognition, which leaves _ZN10a.
            "_ZN10a.llvm.123E",
            ".llvm.1234",
            "_ZN3fooE.a b",
            "_ZN3fooE\x00",
        ],
    )
    def test_message_quotes_the_symbol_as_passed(self, symbol):
        with pytest.raises(DemangleError) as caught:
            demangle(symbol)
        assert str(caught.value) == "not a valid Rust mangled symbol: " + symbol

    def test_empty_symbol(self):
        with pytest.raises(DemangleError) as caught:
            demangle("")
        assert str(caught.value) == "not a valid Rust mangled symbol: "

    def test_non_ascii_symbol_is_quoted_unchanged(self):
        with pytest.raises(DemangleError) as caught:
            demangle("_ZN3f\u00f6oE")
        assert str(caught.value) == "not a valid Rust mangled symbol: _ZN3f\u00f6oE"

    def test_same_for_both_forms(self):
        with pytest.raises(DemangleError, match="^not a valid Rust mangled symbol: foo$"):
            demangle("foo", include_hash=True)


class TestMarkers:
    """Markers in the rendered output become DemangleError.

    Legacy element texts are written out as they are, so they can carry the
    marker texts into the output.
    """

    @pytest.mark.parametrize(
        "symbol, stem",
        [
            ("_ZN16{invalid syntax}E", "invalid syntax"),
            ("_ZN25{recursion limit reached}E", "recursion limit reached"),
            ("_ZN20{size limit reached}E", "size limit reached"),
            # The table order decides, not the order in the output.
            ("_ZN20{size limit reached}25{recursion limit reached}E", "recursion limit reached"),
            ("_ZN25{recursion limit reached}16{invalid syntax}E", "invalid syntax"),
            ("_ZN20{size limit reached}16{invalid syntax}E", "invalid syntax"),
            # The search runs over the decoded output, not the symbol.
            ("_ZN20{invalid$u20$syntax}E", "invalid syntax"),
            # The message quotes the symbol with its removed suffix.
            ("_ZN16{invalid syntax}E.llvm.12AB", "invalid syntax"),
            ("_ZN16{invalid syntax}E.cold", "invalid syntax"),
        ],
    )
    def test_marker_gives_its_stem(self, symbol, stem):
        with pytest.raises(DemangleError) as caught:
            demangle(symbol)
        assert str(caught.value) == stem + " while demangling: " + symbol

    def test_marker_split_by_the_separator_is_not_a_marker(self):
        assert demangle("_ZN8{invalid8 syntax}E") == "{invalid:: syntax}"

    def test_output_past_the_size_limit(self):
        element = "999" + "a" * 999
        symbol = "_ZN" + element * 1002 + "E"
        with pytest.raises(DemangleError) as caught:
            demangle(symbol)
        assert str(caught.value) == "size limit reached while demangling: " + symbol


class TestEncoding:
    def test_lone_surrogate_is_the_encoders_error(self):
        with pytest.raises(UnicodeEncodeError) as caught:
            demangle("_ZN3foo\udc00E")
        assert caught.value.encoding == "utf-8"
        assert caught.value.object == "_ZN3foo\udc00E"

    def test_symbol_is_encoded_before_include_hash_is_looked_at(self):
        with pytest.raises(UnicodeEncodeError):
            demangle("\ud800", include_hash=1)
