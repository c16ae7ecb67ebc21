"""VORN for Python: the native decoder and the native encoder.

- `loads(data, *, type=Any, dec_hook=None)` decodes a document (untyped, it is
  `vorn_native.loads_binary`'s result; with a `type`, converted to it);
- `dumps(obj, *, compact=True, default=None)` encodes a value (native; the
  pure-Python `vorn.pure.dumps` gives exactly the same bytes and errors), and
  writes Arrow tables (`__arrow_c_stream__`) as tables of their rows;
- `dump(obj, fp, **options)` and `load(fp, *, type=Any, dec_hook=None)` do the
  same with binary files;
- `Decoder(type, *, dec_hook=None).decode(data)` decodes into a type analysed
  once; `ValidationError` (a `VornError`) is raised for a valid document that
  does not fit the type, with its `message`, `path` and `offset`;
- `loads_arrow(data, *, path=None, schema=None)` gives a table as Arrow columns;
- `VornError` (a `ValueError`) is raised for invalid documents, and
  `OutputTooLarge` (a `ValueError`) for tables larger than `loads_arrow`'s
  output budget.
"""

from __future__ import annotations

from typing import IO, TYPE_CHECKING, Any, Callable

from vorn_native import VornError
from vorn_native import loads_binary as _loads_binary

from vorn._arrow_table import ArrowTable, OutputTooLarge, loads_arrow
from vorn._dumps import dumps
from vorn.typed.errors import ValidationError

if TYPE_CHECKING:
    from vorn.typed import Decoder

__all__ = ["loads", "dumps", "load", "dump", "VornError", "ValidationError", "Decoder", "loads_arrow",
           "ArrowTable", "OutputTooLarge", "__version__"]

# Decoders made for `loads(data, type=...)`, by type and hook, so that a type is analysed once.
_decoders: dict[Any, Any] = {}


def __getattr__(name: str) -> Any:
    # Read from the installed distribution on first use, so that `import vorn`
    # does not pay for importlib.metadata.
    if name == "Decoder":  # vorn.typed imports datetime, decimal and uuid: not for untyped use
        from vorn.typed import Decoder

        globals()["Decoder"] = Decoder
        return Decoder
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version("vorn_native")
        except PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")


def dump(obj: Any, fp: IO[bytes], **options: Any) -> None:
    """Write `dumps(obj, **options)` to the binary file `fp`."""
    fp.write(dumps(obj, **options))


def loads(data: Any, *, type: Any = Any, dec_hook: Callable[[type, Any], Any] | None = None) -> Any:
    """Decode the VORN document `data` (bytes, or anything `bytes()` takes).

    Untyped, the result of `vorn_native.loads_binary(data)`: dicts, lists, str, int, float, bool
    and None. With `type`, that result converted to the type (as `Decoder(type,
    dec_hook=dec_hook).decode(data)`, the decoder kept for the next call with the same type):
    a `ValidationError` if it does not fit. Invalid bytes raise `VornError` first.
    """
    if type is Any and dec_hook is None:
        return _loads_binary(data)
    return _decoder(type, dec_hook).decode(data)


def _decoder(tp: Any, dec_hook: Any) -> Any:
    from vorn.typed import Decoder

    try:
        return _decoders[tp, dec_hook]
    except TypeError:  # a type that cannot be a key (Annotated with a list): not kept
        return Decoder(tp, dec_hook=dec_hook)
    except KeyError:
        pass
    decoder = Decoder(tp, dec_hook=dec_hook)
    if len(_decoders) >= 256:
        _decoders.clear()
    _decoders[tp, dec_hook] = decoder
    return decoder


def load(fp: IO[bytes], *, type: Any = Any, dec_hook: Callable[[type, Any], Any] | None = None) -> Any:
    """Decode the VORN document read from the binary file `fp` (`type` and `dec_hook` as in `loads`)."""
    return loads(fp.read(), type=type, dec_hook=dec_hook)
