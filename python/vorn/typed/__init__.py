"""Typed decoding: a decoded document converted into the values of a type.

`Decoder(type, dec_hook=...)` analyses the type once into a plan of converter nodes
(`vorn.typed.plan`, `vorn.typed.nodes`); `decode(data)` decodes the document natively
(`vorn_native.loads_binary`) and converts the result in Python. The conversion follows
`msgspec.convert(value, type)` in its strict mode, so this package is the reference that a native
typed target is checked against.

Only `ValidationError` is imported with the package (`import vorn` needs it); the rest, which
imports datetime, decimal, uuid and re, on first use.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from vorn.typed.errors import ValidationError

if TYPE_CHECKING:
    from vorn.typed.decoder import Decoder, convert

__all__ = ["Decoder", "ValidationError", "convert"]


def __getattr__(name: str) -> Any:
    if name in ("Decoder", "convert"):
        from vorn.typed import decoder

        value = getattr(decoder, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vorn.typed' has no attribute {name!r}")
