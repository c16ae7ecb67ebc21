"""`vorn.dumps`: the native encoder, plus Arrow tables (anything with
`__arrow_c_stream__`, such as a pyarrow Table or a polars DataFrame) written
as their rows, without their null cells, wherever they are in the value; a
table at the top level of a compact document from its buffers where its
columns allow (the same bytes). A
table at the top level whose rows do not hold all its columns keeps them
(`_arrow_header`)."""

from __future__ import annotations

from typing import Any, Callable, Optional

from vorn import _arrow, _native
from vorn._arrow_header import dumps_with_header


def _rows(table: Any) -> list[dict[str, Any]]:
    """The rows of an Arrow table inside the value, read once: the encoder calls this in place of
    `default` for a value whose type has `__arrow_c_stream__`."""
    return _arrow.rows(type(table).__arrow_c_stream__(table))


def dumps(obj: Any, *, compact: bool = True, default: Optional[Callable[[Any], Any]] = None) -> bytes:
    """Encode `obj` as a VORN document (see `vorn.pure.dumps` for the rules);
    an object with `__arrow_c_stream__` is written as a table of its rows."""
    stream = getattr(type(obj), "__arrow_c_stream__", None)
    if stream is not None and compact:
        # Written from its buffers where it can be; else its rows, read from
        # the batches already taken from the stream.
        got = _arrow.dumps(stream(obj))
        if isinstance(got, bytes):
            return got
        # A table at the top level keeps the columns that no row holds.
        rows, fields = got
        data = dumps_with_header(rows, fields)
        if data is not None:
            return data
        obj = rows
    return _native.dumps(obj, compact=compact, default=default, _arrow=_rows)
