"""Matching and conversion of demangle()'s arguments and their messages.

Every misuse is a TypeError with an exact message, reported in a fixed
order: too many positional arguments, then keyword problems in the order of
the keywords, then a missing symbol, then the symbol's value, then
include_hash's value.
"""

import subprocess
import sys
import textwrap

import pytest

from tolvimer import demangle

SYMBOL = "_ZN3foo3barE"
HASHED = "_ZN3foo17h0123456789abcdefE"
PLAIN = "foo::h0123456789abcdef"
ALTERNATE = "foo"


class OddKey(str):
    """A str key that does not collide with the plain str of the same text,
    so that one keyword dictionary can hold a name twice."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other


class NotStr:
    def __str__(self):
        return "not-a-str"


def numpy_like(name="bool_", **members):
    """A class that looks like a numpy boolean scalar type by its
    __module__ and __name__ alone."""
    return type(name, (), {"__module__": "numpy", "__qualname__": name, **members})


def metaclass_overriding(attribute, outcome):
    """A metaclass whose classes answer `outcome` for `attribute` (or raise
    it, when it is an exception)."""

    def __getattribute__(cls, name):
        if name == attribute:
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        return type.__getattribute__(cls, name)

    return type("Meta", (type,), {"__getattribute__": __getattribute__})


TAKES_ONE = "demangle() takes 1 positional arguments but {} were given"
UNEXPECTED = "demangle() got an unexpected keyword argument '{}'"
MULTIPLE = "demangle() got multiple values for argument '{}'"
MISSING = "demangle() missing 1 required positional argument: 'symbol'"
NOT_STRING = "argument 'symbol': '{}' object cannot be converted to 'PyString'"
NOT_BOOL = "argument 'include_hash': '{}' object cannot be converted to 'PyBool'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        # Positional arguments.
        ((), {}, MISSING),
        ((SYMBOL, True), {}, TAKES_ONE.format(2)),
        ((SYMBOL, True, False), {}, TAKES_ONE.format(3)),
        # Too many positional arguments come before any keyword problem.
        ((SYMBOL, True), {"foo": 1}, TAKES_ONE.format(2)),
        ((b"x", True), {"symbol": SYMBOL}, TAKES_ONE.format(2)),
        # Keywords, in the order of the call.
        ((), {"foo": 1}, UNEXPECTED.format("foo")),
        ((SYMBOL,), {"foo": 1, "bar": 2}, UNEXPECTED.format("foo")),
        ((SYMBOL,), {"Symbol": SYMBOL}, UNEXPECTED.format("Symbol")),
        ((SYMBOL,), {"INCLUDE_HASH": True}, UNEXPECTED.format("INCLUDE_HASH")),
        ((SYMBOL,), {"include_hash ": True}, UNEXPECTED.format("include_hash ")),
        ((SYMBOL,), {"symbol": SYMBOL}, MULTIPLE.format("symbol")),
        ((), {"symbol": SYMBOL, OddKey("symbol"): SYMBOL}, MULTIPLE.format("symbol")),
        (
            (SYMBOL,),
            {"include_hash": True, OddKey("include_hash"): True},
            MULTIPLE.format("include_hash"),
        ),
        # A later keyword problem wins over an earlier bad value.
        ((), {"symbol": b"x", "bar": 1}, UNEXPECTED.format("bar")),
        ((), {"include_hash": 1, "bar": 1}, UNEXPECTED.format("bar")),
        # Keys that are not str, or not encodable, are unexpected keywords.
        ((SYMBOL,), {1: 2}, UNEXPECTED.format("1")),
        ((SYMBOL,), {NotStr(): 2}, UNEXPECTED.format("not-a-str")),
        ((SYMBOL,), {"sym\udcffbol": 2}, UNEXPECTED.format("sym\ufffd\ufffd\ufffdbol")),
        # A missing symbol comes after the keywords and before any value.
        ((), {"include_hash": 1}, MISSING),
        ((), {"include_hash": True}, MISSING),
        # The symbol's value.
        ((b"x",), {}, NOT_STRING.format("bytes")),
        ((None,), {}, NOT_STRING.format("NoneType")),
        ((1,), {}, NOT_STRING.format("int")),
        ((), {"symbol": bytearray(b"x")}, NOT_STRING.format("bytearray")),
        ((NotStr(),), {}, NOT_STRING.format("NotStr")),
        # The symbol is converted before include_hash.
        ((b"x",), {"include_hash": 1}, NOT_STRING.format("bytes")),
        # include_hash's value.
        ((SYMBOL,), {"include_hash": 1}, NOT_BOOL.format("int")),
        ((SYMBOL,), {"include_hash": 0}, NOT_BOOL.format("int")),
        ((SYMBOL,), {"include_hash": None}, NOT_BOOL.format("NoneType")),
        ((SYMBOL,), {"include_hash": "True"}, NOT_BOOL.format("str")),
        ((SYMBOL,), {"include_hash": 1.0}, NOT_BOOL.format("float")),
        # Only the __module__ and the __name__ make a numpy boolean.
        ((SYMBOL,), {"include_hash": numpy_like("int64")()}, NOT_BOOL.format("int64")),
        (
            (SYMBOL,),
            {"include_hash": type("bool_", (), {"__module__": "numpy.core"})()},
            NOT_BOOL.format("bool_"),
        ),
        (
            (SYMBOL,),
            {"include_hash": type("bool_", (), {"__module__": 5})()},
            NOT_BOOL.format("bool_"),
        ),
        (
            (SYMBOL,),
            {"include_hash": metaclass_overriding("__module__", RuntimeError())("bool_", (), {})()},
            NOT_BOOL.format("bool_"),
        ),
        (
            (SYMBOL,),
            {
                "include_hash": metaclass_overriding("__name__", RuntimeError())(
                    "bool_", (), {"__module__": "numpy"}
                )()
            },
            NOT_BOOL.format("bool_"),
        ),
    ],
)
def test_misuse_message(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        demangle(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((HASHED,), {}, ALTERNATE),
        ((), {"symbol": HASHED}, ALTERNATE),
        ((), {"include_hash": True, "symbol": HASHED}, PLAIN),
        ((HASHED,), {"include_hash": False}, ALTERNATE),
        # Keyword names are matched by their text.
        ((), {OddKey("symbol"): HASHED, OddKey("include_hash"): True}, PLAIN),
    ],
)
def test_accepted_calls(args, kwargs, expected):
    assert demangle(*args, **kwargs) == expected


class TestTypeNameForMessage:
    """The type name in a message is the type's __qualname__ when that is a
    str that encodes to UTF-8."""

    class Inner:
        pass

    def test_qualified_name_of_a_nested_class(self):
        with pytest.raises(TypeError) as caught:
            demangle(self.Inner())
        assert str(caught.value) == NOT_STRING.format("TestTypeNameForMessage.Inner")

    @pytest.mark.parametrize(
        "qualname",
        [42, b"Name", "bad\udc80name", RuntimeError("no name")],
        ids=["int", "bytes", "surrogate", "raises"],
    )
    @pytest.mark.parametrize("parameter", ["symbol", "include_hash"])
    def test_unusable_qualname(self, qualname, parameter):
        value = metaclass_overriding("__qualname__", qualname)("Odd", (), {})()
        with pytest.raises(TypeError) as caught:
            if parameter == "symbol":
                demangle(value)
            else:
                demangle(SYMBOL, include_hash=value)
        target = "PyString" if parameter == "symbol" else "PyBool"
        assert str(caught.value) == (
            f"argument '{parameter}': '<failed to extract type name>' object"
            f" cannot be converted to '{target}'"
        )


class TestUnprintableKeyword:
    """A keyword name whose str() raises: the failure goes to the
    unraisable hook and the message names the type instead."""

    @pytest.fixture
    def unraisable(self, monkeypatch):
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        return seen

    def test_named_by_its_type(self, unraisable):
        class Unprintable:
            def __str__(self):
                raise RuntimeError("cannot print")

        key = Unprintable()
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, **{key: 1})
        assert str(caught.value) == UNEXPECTED.format("<unprintable Unprintable object>")
        assert len(unraisable) == 1
        assert unraisable[0].object is key
        assert type(unraisable[0].exc_value) is RuntimeError
        assert str(unraisable[0].exc_value) == "cannot print"

    def test_type_without_a_name(self, unraisable):
        def cannot_print(self):
            raise RuntimeError("cannot print")

        meta = metaclass_overriding("__name__", AttributeError("__name__"))
        key = meta("Nameless", (), {"__str__": cannot_print})()
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, **{key: 1})
        assert str(caught.value) == UNEXPECTED.format("<unprintable object>")
        assert [report.object for report in unraisable] == [key]


class TestNumpyLikeBool:
    """Values whose type's __module__ is "numpy" and whose __name__ is
    "bool_" or "bool" are converted through their __bool__."""

    @pytest.mark.parametrize("name", ["bool_", "bool"])
    @pytest.mark.parametrize("truth, expected", [(True, PLAIN), (False, ALTERNATE)])
    def test_converted_through_bool(self, name, truth, expected):
        value = numpy_like(name, __bool__=lambda self: truth)()
        assert demangle(HASHED, include_hash=value) == expected

    def test_bool_is_bound_to_the_value(self):
        cls = numpy_like(__bool__=lambda self: self.flag)
        on, off = cls(), cls()
        on.flag, off.flag = True, False
        assert demangle(HASHED, include_hash=on) == PLAIN
        assert demangle(HASHED, include_hash=off) == ALTERNATE

    def test_without_bool(self):
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=numpy_like()())
        assert str(caught.value) == (
            "argument 'include_hash': object of type '<class 'numpy.bool_'>'"
            " does not define a '__bool__' conversion"
        )

    @pytest.mark.parametrize("result, type_name", [(1, "int"), (None, "NoneType"), (0.0, "float")])
    def test_bool_returning_a_non_bool(self, result, type_name):
        value = numpy_like(__bool__=lambda self: result)()
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=value)
        assert str(caught.value) == NOT_BOOL.format(type_name)

    def test_type_error_from_bool_is_wrapped_and_keeps_its_cause(self):
        cause = KeyError("k")

        def failing(self):
            raise TypeError("no truth value") from cause

        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=numpy_like(__bool__=failing)())
        assert type(caught.value) is TypeError
        assert caught.value.args == ("argument 'include_hash': no truth value",)
        assert caught.value.__cause__ is cause

    def test_type_error_without_cause_is_wrapped_without_cause(self):
        def failing(self):
            raise TypeError("no truth value")

        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=numpy_like(__bool__=failing)())
        assert str(caught.value) == "argument 'include_hash': no truth value"
        assert caught.value.__cause__ is None

    class TypeErrorSubclass(TypeError):
        pass

    @pytest.mark.parametrize("error_type", [ValueError, TypeErrorSubclass, KeyboardInterrupt])
    def test_other_errors_from_bool_pass_through(self, error_type):
        raised = error_type("from __bool__")

        def failing(self):
            raise raised

        with pytest.raises(error_type) as caught:
            demangle(SYMBOL, include_hash=numpy_like(__bool__=failing)())
        assert caught.value is raised

    class Binding:
        """A descriptor whose binding to an instance raises."""

        def __init__(self, error):
            self.error = error

        def __get__(self, instance, owner):
            if instance is None:
                return self
            raise self.error

    def test_type_error_from_binding_is_wrapped(self):
        value = numpy_like(__bool__=self.Binding(TypeError("cannot bind")))()
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=value)
        assert str(caught.value) == "argument 'include_hash': cannot bind"

    def test_other_error_from_binding_passes_through(self):
        error = LookupError("cannot bind")
        value = numpy_like(__bool__=self.Binding(error))()
        with pytest.raises(LookupError) as caught:
            demangle(SYMBOL, include_hash=value)
        assert caught.value is error

    def test_attribute_is_bound_after_it_is_read_from_the_type(self):
        # A staticmethod reads as a plain function from the class, which then
        # binds to the value like any function: the value is its argument.
        value = numpy_like(__bool__=staticmethod(lambda *args: len(args) == 1))()
        assert demangle(HASHED, include_hash=value) == PLAIN

    def test_callable_object_without_descriptor(self):
        class Truth:
            def __call__(self):
                return True

        value = numpy_like(__bool__=Truth())()
        assert demangle(HASHED, include_hash=value) == PLAIN

    def test_numpy_is_never_imported(self):
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                textwrap.dedent(
                    """
                    import sys
                    from tolvimer import demangle

                    fake = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
                    print(demangle("_ZN3foo17h0123456789abcdefE", include_hash=fake()))
                    print("numpy" in sys.modules)
                    """
                ),
            ],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [PLAIN, "False"]


@pytest.fixture(scope="module")
def numpy():
    return pytest.importorskip("numpy")


class TestRealNumpyBool:
    @pytest.mark.parametrize("truth, expected", [(True, PLAIN), (False, ALTERNATE)])
    def test_numpy_bool_scalar(self, numpy, truth, expected):
        assert demangle(HASHED, include_hash=numpy.bool_(truth)) == expected

    def test_numpy_true_and_false_constants(self, numpy):
        assert demangle(HASHED, include_hash=numpy.True_) == PLAIN
        assert demangle(HASHED, include_hash=numpy.False_) == ALTERNATE

    def test_comparison_result(self, numpy):
        assert demangle(HASHED, include_hash=numpy.int64(3) > 2) == PLAIN

    @pytest.mark.parametrize("make", ["float64", "int8"])
    def test_other_numpy_scalars_are_rejected(self, numpy, make):
        value = getattr(numpy, make)(1)
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=value)
        assert str(caught.value) == NOT_BOOL.format(type(value).__qualname__)

    def test_numpy_array_is_rejected(self, numpy):
        with pytest.raises(TypeError) as caught:
            demangle(SYMBOL, include_hash=numpy.array(True))
        assert str(caught.value) == NOT_BOOL.format("ndarray")
