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

# Native: untyped, the decoder with no Python frame between; with a type, vorn.typed.loads.
from vorn._native import loads

from vorn._arrow_table import ArrowTable, OutputTooLarge, loads_arrow
from vorn._dumps import dumps
from vorn.typed.errors import ValidationError

if TYPE_CHECKING:
    from vorn.typed import Decoder

__all__ = ["loads", "dumps", "load", "dump", "VornError", "ValidationError", "Decoder", "loads_arrow",
           "ArrowTable", "OutputTooLarge", "__version__"]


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


def load(fp: IO[bytes], *, type: Any = Any, dec_hook: Callable[[type, Any], Any] | None = None) -> Any:
    """Decode the VORN document read from the binary file `fp` (`type` and `dec_hook` as in `loads`)."""
    if type is Any and dec_hook is None:
        return loads(fp.read())
    return loads(fp.read(), type=type, dec_hook=dec_hook)
