"""`Decoder`: a type analysed once, then documents decoded into it (by the native typed target where
the plan allows it, else natively and converted in Python)."""

from __future__ import annotations

from typing import Any, Callable, Generic, TypeVar, overload

from vorn_native import loads_binary

from vorn._native import _typed_decode
from vorn.typed import native
from vorn.typed.errors import Refusal, ValidationError
from vorn.typed.nodes import AnyNode
from vorn.typed.plan import plan

T = TypeVar("T")


class Decoder(Generic[T]):
    """Decodes documents into values of one type, analysed once when the decoder is made.

    `dec_hook(type, obj)` is called for classes other than dataclasses, TypedDicts and NamedTuples,
    with the decoded value; it returns an instance of the class, or raises TypeError or ValueError
    to refuse the value (a `ValidationError` at its path). A type that cannot be converted is a
    TypeError here, naming it.
    """

    __slots__ = ("type", "dec_hook", "_node", "_native")

    @overload
    def __init__(self, type: type[T], *, dec_hook: Callable[[type, Any], Any] | None = ...) -> None:
        ...

    @overload
    def __init__(self: Decoder[Any], type: Any = ..., *, dec_hook: Callable[[type, Any], Any] | None = ...) -> None:
        ...

    def __init__(self, type: Any = Any, *, dec_hook: Callable[[type, Any], Any] | None = None) -> None:
        if dec_hook is not None and not callable(dec_hook):
            raise TypeError("dec_hook must be callable")
        self.type = type
        self.dec_hook = dec_hook
        self._node = plan(type, dec_hook)
        # The typed target of the native decoder where the plan allows it (vorn.typed.native);
        # None: decoded natively, converted in Python.
        self._native = None if isinstance(self._node, AnyNode) else native.compile(self._node)

    def __repr__(self) -> str:
        return f"Decoder({self.type!r})"

    def decode(self, data: Any) -> T:
        """Decodes the VORN document `data` (a `VornError` if it is not one) and converts it to the
        decoder's type (a `ValidationError` if it does not fit)."""
        if self._native is not None:
            return _typed_decode(self._native, data)  # type: ignore[no-any-return]
        value = loads_binary(data)
        if isinstance(self._node, AnyNode):
            return value  # type: ignore[no-any-return]
        return _convert(self._node, value)  # type: ignore[no-any-return]

    def convert(self, value: Any) -> T:
        """Converts an already decoded value (dicts, lists, str, int, float, bool, None)."""
        return _convert(self._node, value)  # type: ignore[no-any-return]


def _convert(node: Any, value: Any) -> Any:
    try:
        return node.convert(value)
    except Refusal as refusal:
        error = refusal.to_error()
        cause = refusal.__cause__
    except RecursionError:
        # Values nested deeper than Python's recursion limit allows (references may copy nested
        # values into a document deeper than its 512 levels): a clear refusal, not a stack overflow.
        error = ValidationError("Nesting too deep for a typed decode")
        cause = None
    raise error from cause


def convert(value: Any, type: Any, *, dec_hook: Callable[[type, Any], Any] | None = None) -> Any:
    """Converts a decoded value to `type` (analysing the type for this one call)."""
    return Decoder(type, dec_hook=dec_hook).convert(value)
