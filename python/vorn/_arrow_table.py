"""`loads_arrow`: tables of a VORN document as Arrow columns.

The columns are built natively (the `vorn._arrow` module) and handed over
through the Arrow PyCapsule interface, so that pyarrow, polars and pandas take
them without a Python object per cell. None of those libraries is needed to
decode; each convenience method imports its library when it is called.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from vorn import _arrow

_EXTRAS = "install it, for example with `pip install vorn_native[arrow]`"


def loads_arrow(data: Any, *, path: str | Sequence[str | int] | None = None,
                decimals: str = "float", strings: str = "dictionary",
                max_bytes: int | None = None, schema: Any = None) -> ArrowTable:
    """Decodes `data` and returns the table at `path` as an `ArrowTable`.

    `path` leads from the top-level value to the table through dict keys and
    list indexes (`("data", "rows")`; a str is one key); None is the top-level
    value. The value there may be a row table, a columnar table, a typed list
    of records or a list of dicts; a list of values (none of them a dict) is a
    table of one column, "values". `decimals` is "float" (float64) or
    "decimal" (decimal128 with the column's scale); `strings` is "dictionary"
    (dictionary arrays, as in the input) or "plain" (utf8). `max_bytes` is the
    output budget: the bytes the columns may take (None: 256 per input byte
    plus 32 MiB); a table that needs more raises `OutputTooLarge`.

    `schema` (anything with `__arrow_c_schema__`, such as a `pyarrow.Schema`)
    pins the types of the columns it names: each is built as its field's type
    where every value fits (exact ints and decimals; floats rounded only to
    float32), and refused by name otherwise (`ValueError` for a value or a
    column that is not there, `TypeError` for a type that cannot be built).
    Columns it does not name keep their types.
    """
    if decimals not in ("float", "decimal"):
        raise ValueError(f"decimals must be 'float' or 'decimal', not {decimals!r}")
    if strings not in ("dictionary", "plain"):
        raise ValueError(f"strings must be 'dictionary' or 'plain', not {strings!r}")
    if max_bytes is not None:
        if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
            raise TypeError(f"max_bytes must be an int or None, not {max_bytes!r}")
        if max_bytes < 0:
            raise ValueError(f"max_bytes must not be negative, not {max_bytes}")
        max_bytes = min(int(max_bytes), 2**64 - 1)
    # A str is one key, not the sequence of its characters.
    steps = () if path is None else (path,) if isinstance(path, str) else tuple(path)
    for step in steps:
        if isinstance(step, bool) or not isinstance(step, (str, int)):
            raise TypeError(f"path steps are str keys or int indexes, not {step!r}")
    capsule = None
    if schema is not None:
        export = getattr(type(schema), "__arrow_c_schema__", None)
        if export is None:
            raise TypeError(f"schema must be an Arrow schema (with __arrow_c_schema__), not {schema!r}")
        capsule = export(schema)
    batch = _arrow.decode(data, steps, decimals == "decimal", strings == "plain", max_bytes, capsule)
    return ArrowTable(batch)


class OutputTooLarge(ValueError):
    """The Arrow columns of a valid document would take more bytes than the
    output budget of `loads_arrow` allows (`max_bytes`). `column` names the
    column that asked (`outer.inner`; empty for the table itself), `asked` the
    bytes it asked for and `budget` the budget."""

    def __init__(self, column: str, asked: int, budget: int) -> None:
        where = f"column '{column}'" if column else "the table"
        super().__init__(
            f"vorn: {where} asks for {asked:,} more bytes than the output budget of {budget:,} "
            f"bytes has left; for trusted input, raise it with loads_arrow(..., max_bytes=...)")
        self.column = column
        self.asked = asked
        self.budget = budget

    def __reduce__(self) -> tuple[type, tuple[str, int, int]]:
        return type(self), (self.column, self.asked, self.budget)


OutputTooLarge.__module__ = "vorn"


class ArrowTable:
    """One record batch of decoded columns, exported through the Arrow
    PyCapsule interface (`__arrow_c_schema__`, `__arrow_c_array__`,
    `__arrow_c_stream__`). Every export shares the same buffers; each stream
    yields the batch once."""

    __slots__ = ("_batch", "column_names", "num_rows")

    def __init__(self, batch: object) -> None:
        self._batch = batch
        self.num_rows, self.column_names = _arrow.shape(batch)

    def __len__(self) -> int:
        return self.num_rows

    def __repr__(self) -> str:
        return f"<vorn.ArrowTable: {self.num_rows} rows, columns {self.column_names}>"

    def __arrow_c_schema__(self) -> object:
        return _arrow.export_schema(self._batch)

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        return _arrow.export_array(self._batch)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        # The columns have one layout; a requested schema is a hint that
        # consumers cast to themselves.
        return _arrow.export_stream(self._batch)

    def to_pyarrow(self) -> Any:
        """A `pyarrow.Table` over the same buffers."""
        return _require("pyarrow").table(self)

    def to_polars(self) -> Any:
        """A `polars.DataFrame`."""
        return _require("polars").DataFrame(self)

    def to_pandas(self, **options: Any) -> Any:
        """A `pandas.DataFrame`, through pyarrow (`options` go to its `to_pandas`)."""
        _require("pandas")
        return self.to_pyarrow().to_pandas(**options)


def _require(name: str) -> Any:
    import importlib

    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(f"vorn: this conversion needs {name}: {_EXTRAS}") from error
