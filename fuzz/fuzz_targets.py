"""The checks of the fuzz targets, run by the libFuzzer driver in its embedded interpreter.

- `round_trip(value)`: a value `loads_binary` decoded, encoded again by both encoders.
- `encoder(data)`: a value built from the input by the stack machine of value_machine.py, encoded by
  `vorn._native.dumps` and `vorn.pure.dumps` in both modes with the same `default`.
- `arrow(data)`: the input as a document through `vorn.loads_arrow` (its options and paths),
  checked against `loads_binary`, validated by pyarrow, and written back by `vorn.dumps`.

Each returns when the outcome is allowed and raises `Finding` (or lets an unexpected exception
escape) otherwise; the driver prints it and aborts.
"""

from __future__ import annotations

import gc
from decimal import Decimal

import vorn_native
from value_machine import SKIP, DefaultRefused, Machine, Refused, base, default, same, too_big
from vorn import _arrow, _native, dumps, loads_arrow, pure

loads = vorn_native.loads_binary
VornError = vorn_native.VornError


# Column buffers one loads_arrow call may hold: far above the default output budget, far below
# what copying texts into every cell or sizing columns for absent rows used to take.
ARROW_BYTES_PER_INPUT_BYTE = 1024
ARROW_BYTES_BASE = 64 << 20


class Finding(AssertionError):
    pass


def expect(condition: bool, check: str, *what: object) -> None:
    if not condition and check not in SKIP:
        raise Finding(check, *what)


def outcome(call, *args, **options):
    """What a call gives: its result, or the type and text of what it raised."""
    try:
        return call(*args, **options)
    except Exception as error:  # noqa: BLE001 - every exception is compared
        return type(error), str(error)


# ---------------------------------------------------------------------------------------------
# Decoder target: a decoded value goes back through both encoders.


def round_trip(value):
    if "round-trip" in SKIP:
        return
    if too_big(value, 2000):
        # Thousands of items from a few references: the native encoder alone, for its safety;
        # the pure encoder under ASan would set the pace. Millions (a document of 3 KB took
        # 30 s to encode under ASan) are left to the decoder.
        if too_big(value, 200000):
            return
        for compact in (True, False):
            outcome(_native.dumps, value, compact=compact)
        return
    written = []
    for compact in (True, False):
        native = outcome(_native.dumps, value, compact=compact)
        written.append(native)
        expected = outcome(pure.dumps, value, compact=compact)
        expect(native == expected, "agree", "encoders disagree", compact, native, expected)
        if isinstance(native, bytes):
            expect(loads(native) == value, "decode", "round trip changed the value", compact)
    check_sizes(*written)


def check_sizes(compact, plain) -> None:
    """Compact forms are chosen only where they are smaller; a string reference may cost a byte
    more than a short string, so allow a little."""
    if isinstance(compact, bytes) and isinstance(plain, bytes):
        expect(len(compact) <= len(plain) + len(plain) // 8 + 16, "size", "compact is larger", len(compact), len(plain))


# ---------------------------------------------------------------------------------------------
# Encoder target.


def encoder(data: bytes) -> None:
    machine = Machine(data)
    value = machine.run()
    if too_big(value, 20000):
        return  # repeated shared containers grow a value exponentially
    hook = default if machine.use_default else None
    if machine.finalizers:
        return finalized(data, hook)
    expected = None
    if machine.stable:
        try:
            expected = base(value, machine.use_default)
        except Refused:
            expected = Refused
        except DefaultRefused:
            expected = DefaultRefused
    written = []
    for compact in (True, False):
        native = outcome(_native.dumps, Machine(data).run(), compact=compact, default=hook)
        written.append(native)
        reference = outcome(pure.dumps, Machine(data).run(), compact=compact, default=hook)
        expect(native == reference, "agree", "encoders disagree", compact, native, reference)
        if isinstance(native, bytes):
            decoded = loads(native)
            expect(expected is None or same(decoded, expected), "decode", "decodes to another value", compact, expected)
        elif expected is not None:
            expect(expected in (Refused, DefaultRefused), "decode", "refused a value it can write", compact, native)
    check_sizes(*written)


def finalized(data: bytes, hook) -> None:
    """Finalizers change the value whenever the collector runs, so only the native encoder runs,
    with the collector at its most eager from its first allocation on: its output must decode."""
    thresholds = gc.get_threshold()
    for compact in (True, False):
        gc.disable()
        value = Machine(data).run()
        result = None
        try:
            gc.set_threshold(1)
            gc.enable()  # nothing allocates between here and the encoder's first allocation
            result = _native.dumps(value, compact=compact, default=hook)
        except Exception:  # noqa: BLE001 - any refusal will do; what matters is what the walk read
            pass
        finally:
            gc.enable()
            gc.set_threshold(*thresholds)
        del value
        gc.collect()
        if result is not None:
            loads(result)


# ---------------------------------------------------------------------------------------------
# Arrow target.


class WatchedKey(str):
    """A path step whose hash and comparisons count their calls: the path is read as exact keys."""

    calls = 0

    def __hash__(self):
        WatchedKey.calls += 1
        return str.__hash__(self)

    def __eq__(self, other):
        WatchedKey.calls += 1
        return str.__eq__(self, other)


def arrow(data: bytes) -> None:
    try:
        value = loads(data)
    except VornError as error:
        value = error
    except MemoryError:
        return
    # Millions of items from a few references: comparing them cell by cell would take a minute.
    compare = isinstance(value, Exception) or not too_big(value, 100000)
    for options in ({}, {"strings": "plain"}, {"decimals": "decimal"}):
        arrow_table(data, value, None, options, compare)
    if not isinstance(value, Exception):
        for path in table_paths(value):
            arrow_table(data, value, path, {}, compare)


def table_paths(value) -> list[tuple]:
    """Paths to lists under the top level (negative indexes for some, keys watched), and one
    that leads nowhere."""
    found: list[tuple] = []
    stack = [((), value)]
    while stack and len(found) < 3:
        path, item = stack.pop()
        if isinstance(item, list) and path:
            found.append(path)
        if len(path) < 4:
            if isinstance(item, dict):
                stack.extend(((*path, WatchedKey(key)), child)
                             for key, child in reversed(list(item.items())[:16]))
            elif isinstance(item, list):
                stack.extend(((*path, index - len(item) * (index % 2)), child)
                             for index, child in reversed(list(enumerate(item[:8]))))
    return found + [(*(found[0] if found else ()), WatchedKey("\x00absent"))]


def arrow_table(data: bytes, value, path, options, compare) -> None:
    _arrow.buffer_memory(True)
    WatchedKey.calls = 0
    try:
        table = loads_arrow(data, path=path, **options)
    except VornError as error:
        expect(isinstance(value, VornError), "error", "loads_arrow refused a valid document", error)
        expect((error.message, error.offset) == (value.message, value.offset), "error", "another error", error, value)
        return
    except (TypeError, KeyError, IndexError, ValueError) as error:
        # Documented refusals: no table at the path, a column whose cells share no type, the
        # output budget (a ValueError of its own), a column name Arrow cannot carry.
        expect(not isinstance(value, VornError), "error", "loads_arrow took an invalid document", error)
        return
    except MemoryError:
        return
    finally:
        expect(WatchedKey.calls == 0, "path", "caller code ran while loads_arrow followed the path", path)
    expect(not isinstance(value, VornError), "error", "loads_arrow took an invalid document", value)
    peak = _arrow.buffer_memory(False)[1]
    bound = ARROW_BYTES_PER_INPUT_BYTE * len(data) + ARROW_BYTES_BASE
    expect(peak <= bound, "bound", "column buffers beyond the bound", peak, bound)
    rows = value
    for step in path or ():
        rows = rows[step]
    if rows and not any(isinstance(row, dict) for row in rows):
        rows = [{"values": cell} for cell in rows]  # a list of values is a table of one column
    import pyarrow

    try:
        batch = pyarrow.table(table)
    except pyarrow.ArrowInvalid as error:
        if "Recursion level" in str(error):
            return  # pyarrow imports schemas of at most 64 levels; ours may nest deeper
        raise
    batch.validate(full=True)
    if not compare:
        outcome(dumps, table)
        return
    expect(batch.num_rows == len(rows), "rows", "row count", batch.num_rows, len(rows))
    names = batch.column_names
    met = list(dict.fromkeys(key for row in rows for key in row))
    # A table keeps columns that no row holds; a list of dicts has the keys its rows hold.
    expect(len(set(names)) == len(names) and set(met) <= set(names), "columns", "columns", names, met)
    got = batch.to_pylist()
    for index, (row, cells) in enumerate(zip(rows, got, strict=True)):
        expect(agrees(row, cells), "rows", "row differs from loads_binary", index, row, cells)
    try:
        written = dumps(table)
    except TypeError:  # a column type the writer refuses (decimal128)
        expect(options.get("decimals") == "decimal", "written", "dumps refused our own table", options)
        return
    back = loads(written)
    present = [{key: cell for key, cell in cells.items() if cell is not None} for cells in got]
    expect(len(back) == len(present) and all(map(agrees, back, present)), "written", "dumps of the table", back,
           present)
    expect(all(list(row) == list(cells) for row, cells in zip(back, present, strict=True)), "written",
           "dumps dropped or moved keys")


def agrees(expected, got) -> bool:
    """A loads_binary value and an Arrow cell: absent members are null, ints in a float column
    are floats, decimals are compared as the decoder's float."""
    if expected is None or got is None:
        return expected is None and got is None
    if isinstance(expected, bool) or isinstance(got, bool):
        return expected is got
    if isinstance(got, Decimal):
        got = float(got)
    if isinstance(expected, int) and isinstance(got, float):  # an int in a float64 column
        return float(expected) == got
    if isinstance(expected, (int, float)) and isinstance(got, (int, float)):
        return expected == got
    if isinstance(expected, dict) and isinstance(got, dict):
        return set(expected) <= set(got) and all(agrees(expected.get(key), got[key]) for key in got)
    if isinstance(expected, list) and isinstance(got, list):
        return len(expected) == len(got) and all(map(agrees, expected, got))
    return type(expected) is type(got) and expected == got
