# The extension module tolvimer_cli._scan (src/scan/module.cpp), the native
# engine of the text filter; see NativeRewriter in _text.py.
from typing import Callable

class Scanner:
    def __init__(self, *, include_hash: bool = False) -> None: ...
    def rewrite(self, piece: bytes, skip: int, write: Callable[[bytes], object], /) -> None: ...
