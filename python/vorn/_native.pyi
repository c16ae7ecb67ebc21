from typing import Any, Callable, Optional

def dumps(
    obj: Any,
    *,
    compact: bool = True,
    default: Optional[Callable[[Any], Any]] = None,
    _arrow: Optional[Callable[[Any], Any]] = None,
) -> bytes:
    """Encodes obj as a VORN document: the bytes of vorn.pure.dumps. `_arrow` (for vorn.dumps) is
    called in place of `default` with each value whose type has __arrow_c_stream__."""

def encode(
    obj: Any, compact: bool = True, budget_base: int = 4194304, default: Optional[Callable[[Any], Any]] = None
) -> bytes:
    """dumps, for a decoder whose decoded-size budget starts at budget_base."""

def drop_spare() -> int:
    """Frees the working memory kept from earlier calls; returns how many bytes it held."""

def loads(data: Any, *, type: Any = ..., dec_hook: Optional[Callable[[type, Any], Any]] = None) -> Any:
    """Decodes the VORN document `data`; with `type`, into that type (vorn.typed)."""

def _typed_plan(entries: list[tuple[Any, ...]], validation_error: type) -> Any:
    """Compiles vorn.typed.native's node list into a plan for _typed_decode (an opaque capsule)."""

def _typed_decode(plan: Any, data: Any) -> Any:
    """Decodes the VORN document `data` into the plan's type (vorn.Decoder.decode's native path)."""
