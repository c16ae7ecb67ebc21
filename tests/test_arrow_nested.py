"""Values columns of lists and records go into list and struct arrays while the input is read: each table
must equal what the same rows give as an ordinary list of dicts (decoded to objects, then converted), refuse
alike, fail as the decoder fails, and stay within the output budget."""

from __future__ import annotations

import gc
import tracemalloc

import pytest

import catalogue as cat
import vorn
import vorn_native
from vorn import _arrow

pa = pytest.importorskip("pyarrow", reason="pyarrow is in the 'test' extra")


def both(rows: list) -> list:
    """The outcomes of the rows as compact columns and as a plain list of dicts (both read natively), and
    of that list behind an anchor (decoded to objects, then converted)."""
    plain = vorn.dumps(rows, compact=False)
    anchored = cat.doc(cat.obj((cat.string("t"), cat.anchor(plain[2:]))))
    outcomes = []
    for data, path in ((vorn.dumps(rows), None), (plain, None), (anchored, "t")):
        try:
            table = vorn.loads_arrow(data, path=path).to_pyarrow()
            table.validate(full=True)
            outcomes.append(table)
        except TypeError as error:
            outcomes.append(str(error))
    return outcomes


def rows_of(column: list) -> list[dict]:
    """One row per cell; the sentinel `...` leaves the row without the cell."""
    return [{} if cell is ... else {"c": cell} for cell in column]


DOCUMENTS = {
    "ints with nulls inside, empty and absent": [[1, None, 3], [], None, ..., [4]],
    "ints then floats": [[1, 2], [2.5], [7]],
    "first cell a null": [None, None, ["ab", "ab", "cd"], ["ab"]],  # repeats are string references
    "lists of lists": [[[1], [], None, [2, 3]], None, [[]]],
    "only empty lists": [[], [], None],
    "records missing keys": [{"a": 1}, {"b": "x"}, {"a": 2.5, "c": [True]}, {}, None],
    "nested records": [{"k": {"m": None}}, {"k": {"m": "x", "n": 1}}, {"k": None}, {"j": 1}],
    "lists of records": [[{"p": 1}, {"q": [True, None]}], [None, {"p": 2, "q": []}], []],
    "members all null": [{"a": None}, {"b": None, "a": None}],
    "records after ints refuse": [1, {"a": 1}],
    "a str among list items refuses": [[1], ["x"]],
    "a conflict deep in a record refuses": [{"a": [{"b": 1}]}, {"a": [{"b": [1]}], "z": 1}],
    "a list after a dict refuses": [{"a": 1}, [1]],
    "65 levels refuse": [[1], eval("[" * 64 + "1" + "]" * 64)],
    "deep lists fit": [eval("[" * 40 + "1" + "]" * 40), None],
}
DOCUMENTS.update({f"{n} rows": [[i, i + 1] if i % 3 else {"x": i} if False else ... if i % 2 else None for i in range(n)]
                  for n in (63, 64, 65)})
DOCUMENTS.update({f"{n} records": [{"a": i} if i % 2 else {"b": [i], "a": None} for i in range(n)] for n in (63, 64, 65)})


@pytest.mark.parametrize("column", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_cells_read_natively_equal_the_objects_path(column: list) -> None:
    compact, plain, objects = both(rows_of(column))
    if isinstance(objects, str):
        assert plain == objects and compact == objects
        return
    for native in (compact, plain):
        assert native.schema == objects.schema and native.equals(objects)


# A list of dicts read natively refuses, or finds its rows are no records, as the objects path does.
ROWS = [
    [{"a": 1}, 5, {"a": "x"}],
    [{"a": 1}, {"a": "x"}, None],
    [{"a": 1}, {"b": [1]}, {"b": {"c": 1}}],
    [[{"a": 1}]],
    [],
]


@pytest.mark.parametrize("rows", ROWS)
def test_lists_of_dicts_read_natively_equal_the_objects_path(rows: list) -> None:
    _, plain, objects = both(rows)
    assert plain == objects if isinstance(objects, str) else plain.equals(objects)


def cell_doc(*cells: bytes) -> bytes:
    return cat.doc(cat.row_table(["c"], len(cells), cat.values_col(*cells)))


KEY_A, KEY_Q = cat.string("a"), cat.string("q")
INVALID = {
    "duplicate key": cell_doc(cat.obj((KEY_A, cat.integer(1)), (KEY_A, cat.integer(2)))),
    "duplicate key once refused": cell_doc(cat.lst(cat.obj((KEY_A, cat.integer(1))),
                                                  cat.obj((KEY_A, cat.string("s")), (KEY_A, cat.integer(2))))),
    "duplicate new key once refused": cell_doc(cat.lst(cat.obj((KEY_A, cat.integer(1))), cat.obj(
        (KEY_A, cat.string("s")), (KEY_Q, cat.integer(1)), (KEY_Q, cat.integer(2))))),
    "key not a string": cell_doc(cat.obj((cat.integer(1), cat.integer(2)))),
    "bad reference in a list": cell_doc(cat.lst(cat.string("ab"), cat.string_ref(9))),
    "truncated list": cell_doc(cat.lst(cat.integer(1))[:-1] + b"\x07\x05"),
    "invalid UTF-8 key": cell_doc(cat.obj((b"\x42\xff\xfe", cat.integer(1)))),
    "bad tag in a record": cell_doc(cat.obj((KEY_A, b"\x0e"))),
    "anchored records": cell_doc(cat.lst(cat.anchor(cat.obj((KEY_A, cat.integer(1)))), cat.ref(0)), cat.none()),
    "anchored list as a cell": cell_doc(cat.anchor(cat.lst(cat.integer(1))), cat.ref(0)),
    "a table in a cell": cell_doc(cat.row_table(["a"], 1, cat.values_col(cat.integer(1)))),
}


@pytest.mark.parametrize("data", INVALID.values(), ids=INVALID.keys())
def test_cells_fail_as_the_decoder_fails(data: bytes) -> None:
    try:
        rows = vorn_native.loads_binary(data)
    except vorn_native.VornError as error:
        with pytest.raises(vorn_native.VornError) as caught:
            vorn.loads_arrow(data)
        assert (caught.value.message, caught.value.offset) == (error.message, error.offset)
    else:
        table = vorn.loads_arrow(data).to_pyarrow()
        table.validate(full=True)
        assert table.to_pylist() == [{"c": row.get("c")} for row in rows]


BUDGET = {
    "long lists": rows_of([list(range(200))] * 300),
    "records that each bring a key": rows_of([{f"k{i}": 1} for i in range(1000)]),
    "nulls of a wide record": rows_of([{f"k{i}": None for i in range(2000)}] + [None] * 3000),
}


@pytest.mark.parametrize("rows", BUDGET.values(), ids=BUDGET.keys())
def test_budget_pays_before_the_buffers_grow(rows: list[dict]) -> None:
    data = vorn.dumps(rows)
    gc.collect()
    _arrow.buffer_memory(True)
    before = _arrow.buffer_memory(False)[0]
    with pytest.raises(vorn.OutputTooLarge) as caught:
        vorn.loads_arrow(data, max_bytes=50_000)
    assert caught.value.column.startswith("c") and _arrow.buffer_memory(False)[1] - before <= 50_000
    vorn.loads_arrow(data).to_pyarrow().validate(full=True)


@pytest.mark.parametrize("compact", [True, False])
def test_no_python_object_per_cell(compact: bool) -> None:
    rows = [{"c": [i % 100, 1], "d": {"w": i, "h" if i % 2 else "v": [i]}} for i in range(30_000)]
    data = vorn.dumps(rows, compact=compact)
    gc.collect()
    tracemalloc.start()
    table = vorn.loads_arrow(data)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert table.to_pyarrow().num_rows == 30_000 and peak < 200_000  # objects would take megabytes
