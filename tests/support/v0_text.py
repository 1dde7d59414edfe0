"""Building blocks for v0 test symbols, shared by the tests, the benchmarks
and tools/compare_cores.py."""

BASE62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"

# The basic types of v0, by the letter that stands for each.
BASIC_TYPES = {
    "a": "i8",
    "b": "bool",
    "c": "char",
    "d": "f64",
    "e": "str",
    "f": "f32",
    "h": "u8",
    "i": "isize",
    "j": "usize",
    "l": "i32",
    "m": "u32",
    "n": "i128",
    "o": "u128",
    "p": "_",
    "s": "i16",
    "t": "u16",
    "u": "()",
    "v": "...",
    "x": "i64",
    "y": "u64",
    "z": "!",
}


def base62(value: int) -> str:
    """The base-62 number that reads as `value` (`_` is 0, `0_` is 1, ...)."""
    if value == 0:
        return "_"
    value -= 1
    digits = ""
    while True:
        digits = BASE62[value % 62] + digits
        value //= 62
        if value == 0:
            return digits + "_"


def tuple_fan_out(text: str, target: int, width: int, levels: int) -> str:
    """`text`, then `levels` tuple types of `width` back-references each: the
    first to position `target` of the text, every other to the tuple before
    it. The last tuple stands for width**levels copies of what is at
    `target`."""
    for _ in range(levels):
        position = len(text)
        text += "T" + ("B" + base62(target)) * width + "E"
        target = position
    return text


def generic_arg(arg: str) -> str:
    """A symbol whose path is foo::bar instantiated with one generic argument."""
    return f"_RINvC3foo3bar{arg}E"


def behind_backref(inner: str) -> str:
    """A symbol whose only type argument is a back-reference to `inner`.

    `inner` is stored as the text of the crate name, where the validation pass
    does not look into it; only the rendering pass follows the reference and
    reads `inner` as a type (running on into the text after it). The output
    is `inner` (as the crate name), "::bar::<", the type, ">".
    """
    head = f"INvC{len(inner)}_"
    return f"_R{head}{inner}3barB{base62(len(head))}E"
