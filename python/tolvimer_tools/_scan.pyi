# The extension module tolvimer_tools._scan (src/scan/module.cpp), the native
# engine of the text filter; see NativeRewriter in _text.py. demangle_many
# (src/scan/batch.cpp) is the native part of tolvimer_tools.demangle_many.
from typing import Callable, Iterable, Literal, Optional, overload

class Scanner:
    def __init__(self, *, include_hash: bool = False, shorten: bool = False) -> None: ...
    def rewrite(self, piece: bytes, skip: int, write: Callable[[bytes], object], /) -> None: ...
    def rewrite_joined(
        self, head: bytes, skip: int, body: bytes, end: int, write: Callable[[bytes], object], /
    ) -> None: ...
    def first_separator(self, data: bytes, /) -> int: ...
    def last_separator(self, data: bytes, /) -> int: ...
    def renderings(self) -> int: ...

def convert_include_hash(value: object, /) -> bool: ...
@overload
def demangle_many(
    names: Iterable[str],
    include_hash: bool,
    errors: Literal["keep", "raise"],
    threads: int,
    automatic: bool,
    /,
) -> list[str]: ...
@overload
def demangle_many(
    names: Iterable[str],
    include_hash: bool,
    errors: Literal["none"],
    threads: int,
    automatic: bool,
    /,
) -> list[Optional[str]]: ...
