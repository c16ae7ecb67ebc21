"""Typed decoding: a decoded document converted into the values of a type.

`Decoder(type, dec_hook=...)` analyses the type once into a plan of converter nodes
(`vorn.typed.plan`, `vorn.typed.nodes`). Where the plan has only the common shapes, `decode(data)`
reads the document straight into the type with the native decoder's typed target (the plan
described for it by `vorn.typed.native`); otherwise it decodes natively (`vorn_native.loads_binary`)
and converts the result in Python. The conversion follows `msgspec.convert(value, type)` in its
strict mode, and this package is the reference that the typed target is checked against.

Only `ValidationError` is imported with the package (`import vorn` needs it); the rest, which
imports datetime, decimal, uuid and re, on first use.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

from vorn.typed.errors import ValidationError

if TYPE_CHECKING:
    from vorn.typed.decoder import Decoder, convert

__all__ = ["Decoder", "ValidationError", "convert", "loads"]

# Decoders made for `vorn.loads(data, type=...)`, by type and hook, so that a type is analysed once.
_decoders: dict[Any, Any] = {}


def loads(data: Any, type: Any = Any, dec_hook: Callable[[type, Any], Any] | None = None) -> Any:
    """`vorn.loads` with a `type` or a `dec_hook` (the native `vorn.loads` calls this): `data`
    decoded and converted by the `Decoder` of that type and hook, kept for the next call."""
    from vorn.typed.decoder import Decoder

    key = (type, dec_hook)
    try:
        decoder = _decoders.get(key)
    except TypeError:  # a type that cannot be a key (Annotated with a list): not kept
        return Decoder(type, dec_hook=dec_hook).decode(data)
    if decoder is None:
        decoder = Decoder(type, dec_hook=dec_hook)
        if len(_decoders) >= 256:
            _decoders.clear()
        _decoders[key] = decoder
    return decoder.decode(data)


def __getattr__(name: str) -> Any:
    if name in ("Decoder", "convert"):
        from vorn.typed import decoder

        value = getattr(decoder, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vorn.typed' has no attribute {name!r}")
