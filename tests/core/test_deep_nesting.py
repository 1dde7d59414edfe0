"""Inputs at the nesting limit, through every kind of nesting, demangled on a
thread with a small stack: the deepest recursion must fit in 256 KiB.

Nesting levels are counted the same way in the validation pass, so text that
nests one level too deep directly is not a symbol at all; nesting that only
grows through back-references passes recognition and shows the recursion
marker.

Run as a script to measure the smallest thread stack each case needs:

    python -m tests.core.test_deep_nesting --measure
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

MAX_NESTING = 500
STACK_SIZE = 256 * 1024
# Sanitizer builds keep larger frames (redzones around locals).
if os.environ.get("TOLVIMER_SANITIZED"):
    STACK_SIZE *= 8

HEAD = "_RINvC3foo3bar"  # foo::bar::<...>: the instantiation is level 1
ARGS_AT = 1  # levels open while a generic argument of HEAD is rendered


def args(inner):
    return f"{HEAD}{inner}E"


def nested_paths(depth):
    """A path of `depth` levels: depth - 1 nested components over a root."""
    n = depth - 1
    return "_R" + "Nv" * n + "C3foo" + "3bar" * n, "foo" + "::bar" * n


def references(depth):
    """`depth` reference types around i32, as a generic argument."""
    return args("R" * depth + "l"), "foo::bar::<" + "&" * depth + "i32>"


def tuples(depth):
    return args(
        "T" * depth + "l" + "E" * depth
    ), "foo::bar::<" + "(" * depth + "i32" + ",)" * depth + ">"


def arrays(depth):
    """`depth` array types; the length constant of the innermost one opens
    one more level."""
    k = depth - 1
    return args("A" * k + "l" + "j1_" * k), "foo::bar::<" + "[" * k + "i32" + "; 1]" * k + ">"


def const_arrays(depth):
    """An array constant nested `depth` - 1 times around an integer."""
    k = depth - 1
    return args("K" + "A" * k + "j1_" + "E" * k), "foo::bar::<{" + "[" * k + "1" + "]" * k + "}>"


def patterns(depth):
    """A pattern type whose pattern is `depth` - 1 nested or-patterns."""
    k = depth - 1
    return args("Wh" + "O" * k + "N" + "E" * k), "foo::bar::<u8 is !null>"


def fn_pointers(depth):
    """Function pointers, each returning the next one."""
    return args("FE" * depth + "l"), "foo::bar::<" + "fn() -> " * depth + "i32>"


def trait_objects(depth):
    """Trait objects whose trait takes the next trait object as its generic
    argument; the trait path of the innermost one opens one more level. The
    deepest stack per level of all kinds."""
    k = depth - 1
    return (
        args("DIC3foo" * k + "l" + "EEL_" * k),
        "foo::bar::<" + "dyn foo<" * k + "i32" + ">" * k + ">",
    )


def value_constants(count):
    """Value constants whose path takes the next one as a const argument:
    two levels each (the constant and its path), and the innermost path
    components open two more."""
    return (
        args("KVINvC3foo3bar" * count + "Kj1_" + "EU" * count),
        "foo::bar::<" + "{foo::bar::<" * count + "1" + ">}" * count + ">",
    )


def backref_to_deep_path(depth):
    """Type arguments that are back-references to the symbol's own base
    path, a chain of nested components. Around the path's own levels, three
    are open: the `B` type, the jump, and the type read at the target (a
    path reached as a type is a type level and a path level)."""
    n = depth - 1
    path = "Nv" * n + "C3foo" + "3bar" * n
    shown = "foo" + "::bar" * n
    return "_RI" + path + "B0_" * 3 + "E", f"{shown}::<{shown}, {shown}, {shown}>"


def backref_chain(depth):
    """Types that refer back to the previous one, each adding a reference:
    the last one reaches the nesting of the whole chain through jumps."""
    text = HEAD
    shown = "i32"
    types = []
    position = len(text) - 2
    previous = None
    for _ in range(depth):
        position = len(text) - 2  # positions count after the `_R` prefix
        text += "R" + ("l" if previous is None else "B" + _base62(previous))
        shown = "&" + shown
        types.append(shown)
        previous = position
    return text + "E", "foo::bar::<" + ", ".join(types) + ">"


def _base62(value):
    from tests.support.v0_text import base62

    return base62(value)


# name: (builder of (symbol, expected output) for a count d, the most nesting
# levels open at once while such a symbol is rendered)
CASES = {
    "paths": (nested_paths, lambda d: d),
    "references": (references, lambda d: ARGS_AT + d),
    "tuples": (tuples, lambda d: ARGS_AT + d),
    "arrays": (arrays, lambda d: ARGS_AT + d),
    "const_arrays": (const_arrays, lambda d: ARGS_AT + d),
    "patterns": (patterns, lambda d: ARGS_AT + d),
    "backref_to_deep_path": (backref_to_deep_path, lambda d: ARGS_AT + 3 + d),
    "fn_pointers": (fn_pointers, lambda d: ARGS_AT + d),
    "trait_objects": (trait_objects, lambda d: ARGS_AT + d),
    "value_constants": (value_constants, lambda n: ARGS_AT + 2 * n + 2),
}


def depth_at_limit(name):
    builder, levels = CASES[name]
    depth = 1
    while levels(depth + 1) <= MAX_NESTING:
        depth += 1
    assert MAX_NESTING - 1 <= levels(depth) <= MAX_NESTING
    return depth


_SMALL_STACK_CHILD = r"""
import json, sys, threading
from tolvimer import DemangleError, demangle
symbol = sys.stdin.read()
results = {}
def work():
    for name, include_hash in (("alternate", False), ("plain", True)):
        try:
            results[name] = ["ok", demangle(symbol, include_hash=include_hash)]
        except DemangleError as error:
            results[name] = ["DemangleError", str(error)]
threading.stack_size(int(sys.argv[1]))
thread = threading.Thread(target=work)
thread.start()
thread.join()
sys.stdout.write(json.dumps(results))
"""


def on_small_stack(symbol, stack_size=STACK_SIZE):
    """Demangles `symbol` in both forms on a thread of `stack_size` bytes, in
    a child process so that a stack overflow fails only this test. Returns
    {"alternate": (kind, text), "plain": (kind, text)}, kind being "ok" or
    "DemangleError"."""
    child = subprocess.run(
        [sys.executable, "-c", _SMALL_STACK_CHILD, str(stack_size)],
        input=symbol,
        capture_output=True,
        text=True,
    )
    if child.returncode != 0:
        pytest.fail(
            f"demangling crashed on a {stack_size}-byte thread stack "
            f"(exit {child.returncode}): {child.stderr[-2000:]}"
        )
    return {name: tuple(result) for name, result in json.loads(child.stdout).items()}


@pytest.mark.parametrize("name", sorted(CASES))
def test_at_the_limit(name):
    builder, _ = CASES[name]
    symbol, expected = builder(depth_at_limit(name))
    plain = (
        expected.replace("; 1]", "; 1usize]").replace("[1]", "[1usize]").replace("<1>", "<1usize>")
    )
    assert on_small_stack(symbol) == {"alternate": ("ok", expected), "plain": ("ok", plain)}


def both_fail(symbol, message):
    error = ("DemangleError", f"{message}: {symbol}")
    return {"alternate": error, "plain": error}


@pytest.mark.parametrize("name", sorted(set(CASES) - {"backref_to_deep_path"}))
def test_one_level_too_deep_is_not_a_symbol(name):
    builder, _ = CASES[name]
    symbol, _ = builder(depth_at_limit(name) + 1)
    assert on_small_stack(symbol) == both_fail(symbol, "not a valid Rust mangled symbol")


def test_back_reference_one_level_too_deep_shows_the_recursion_limit():
    # The validation pass does not follow back-references, so the symbol is
    # recognised, and the rendering meets the limit inside the jump.
    symbol, _ = backref_to_deep_path(depth_at_limit("backref_to_deep_path") + 1)
    assert on_small_stack(symbol) == both_fail(symbol, "recursion limit reached while demangling")


def test_chain_of_back_references():
    # Each link opens three levels (the `R`, the `B` type and the jump), so
    # the chain hits the limit after about 166 links while every link is
    # valid on its own.
    symbol, expected = backref_chain(40)
    assert on_small_stack(symbol) == {"alternate": ("ok", expected), "plain": ("ok", expected)}
    deep, _ = backref_chain(200)
    assert on_small_stack(deep) == both_fail(deep, "recursion limit reached while demangling")


def test_self_reference_closes_every_level():
    symbol = "_RINvC3foo3barNvB_3bazE"
    assert on_small_stack(symbol) == both_fail(symbol, "recursion limit reached while demangling")


# --- measuring the stack the deepest cases need ----------------------------


def smallest_stack(symbol, low=32 * 1024, high=4 * 1024 * 1024, step=4096):
    """Bisects the smallest thread stack size (bytes) on which demangling
    `symbol` does not crash, in subprocesses."""

    def fits(size):
        child = subprocess.run(
            [sys.executable, "-c", _SMALL_STACK_CHILD, str(size)],
            input=symbol,
            capture_output=True,
            text=True,
        )
        return child.returncode == 0 and len(json.loads(child.stdout)) == 2

    if not fits(high):
        return None
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if fits(middle):
            high = middle
        else:
            low = middle
    return high


def _measure():
    baseline = smallest_stack("_RNvC3foo3bar")
    print(f"{'case':24} {'smallest stack':>15} {'over baseline':>14}")
    print(f"{'(shallow symbol)':24} {baseline:>15}")
    cases = {name: CASES[name][0](depth_at_limit(name))[0] for name in CASES}
    cases["backref_past_limit"] = backref_to_deep_path(depth_at_limit("backref_to_deep_path") + 1)[
        0
    ]
    cases["self_reference"] = "_RINvC3foo3barNvB_3bazE"
    for name, symbol in cases.items():
        size = smallest_stack(symbol)
        print(f"{name:24} {size:>15} {size - baseline:>14}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        _measure()
    else:
        print(__doc__)
