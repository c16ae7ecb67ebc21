"""`vorn.dumps` of Arrow tables (pyarrow, polars): each column type with and without nulls, through
`loads_binary` (the rows without their null cells) and back through `loads_arrow` (the same columns);
refusals of types it cannot write; the stream released exactly once."""

from __future__ import annotations

import pytest

import vorn
from vorn import _arrow
from vorn._arrow_header import dumps_with_header

pa = pytest.importorskip("pyarrow", reason="pyarrow is in the 'test' extra")


def without_nulls(rows: list[dict]) -> list[dict]:
    return [{k: v for k, v in row.items() if v is not None} for row in rows]


def cycle(values: list, rows: int) -> list:
    return [values[i % len(values)] for i in range(rows)]


# name -> (Arrow type, cells without nulls); a None is added for the null variants.
COLUMNS = {
    "int64": (pa.int64(), [0, -1, 2**63 - 1, -(2**63), 300]),
    "int8": (pa.int8(), [0, -128, 127]),
    "uint32": (pa.uint32(), [0, 2**32 - 1]),
    "uint64": (pa.uint64(), [0, 2**53]),
    "float64": (pa.float64(), [0.5, -1.25, 1e300]),
    "float32": (pa.float32(), [0.5, -1.25]),
    "bool": (pa.bool_(), [True, False, False]),
    "utf8": (pa.string(), ["", "a", "héllo", "x" * 40]),
    "large_utf8": (pa.large_string(), ["a", "bb"]),
    "dictionary": (pa.dictionary(pa.int32(), pa.string()), ["red", "green", "red"]),
    "struct": (pa.struct([("x", pa.int64()), ("y", pa.string())]), [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}]),
    "list": (pa.list_(pa.int64()), [[1, 2], [], [3]]),
}


def table(kind: str, rows: int, nulls: bool):
    arrow_type, values = COLUMNS[kind]
    cells = cycle(values + [None] if nulls else values, rows)
    ids = list(range(rows))
    return pa.table({"id": pa.array(ids, pa.int64()), kind: pa.array(cells, arrow_type)})


def check_round_trip(t) -> None:
    """`t` is a pyarrow table; the source written may be it or a polars frame of it."""
    data = vorn.dumps(t)
    assert vorn.loads(data) == without_nulls(t.to_pylist())
    back = pa.table(vorn.loads_arrow(data))
    assert back.column_names == t.column_names
    for name in t.column_names:
        assert back.column(name).to_pylist() == t.column(name).to_pylist(), name


@pytest.mark.parametrize("rows", [1, 63, 64, 65])
@pytest.mark.parametrize("nulls", [False, True], ids=["dense", "nulls"])
@pytest.mark.parametrize("kind", list(COLUMNS))
def test_each_column_type_round_trips(kind: str, rows: int, nulls: bool) -> None:
    check_round_trip(table(kind, rows, nulls))


@pytest.mark.parametrize("kind", ["int64", "utf8", "struct", "bool"])
def test_polars_frames_write_the_same_bytes(kind: str) -> None:
    pl = pytest.importorskip("polars", reason="polars is in the 'test' extra")
    t = table(kind, 65, nulls=True)
    frame = pl.from_arrow(t)
    assert vorn.loads(vorn.dumps(frame)) == without_nulls(frame.to_dicts())
    assert vorn.loads(vorn.dumps(frame)) == vorn.loads(vorn.dumps(t))


def test_nested_structs_and_chunks() -> None:
    inner = pa.struct([("a", pa.int64()), ("b", pa.list_(pa.string()))])
    outer = pa.struct([("inner", inner), ("flag", pa.bool_())])
    values = [{"inner": {"a": i, "b": [str(i)] * (i % 3)}, "flag": i % 2 == 0} for i in range(70)]
    t = pa.table({"s": pa.array(values, outer)})
    chunked = pa.Table.from_batches(t.to_batches(max_chunksize=20))
    assert chunked.column(0).num_chunks > 1
    check_round_trip(chunked)
    sliced = t.slice(5, 30)  # offsets into every child
    assert vorn.loads(vorn.dumps(sliced)) == sliced.to_pylist()


def test_each_batch_reads_its_own_dictionaries() -> None:
    # Entry 0 names another text in each batch, at the top, in a struct and in a list; and a
    # dictionary longer than its batch (its entries are not kept).
    def batch(entries: list[str], indexes: list[int]) -> pa.RecordBatch:
        column = pa.DictionaryArray.from_arrays(pa.array(indexes, pa.int32()), pa.array(entries))
        offsets = pa.array(range(len(indexes) + 1), pa.int32())
        return pa.RecordBatch.from_arrays(
            [column, pa.StructArray.from_arrays([column], names=["d"]), pa.ListArray.from_arrays(offsets, column)],
            names=["d", "s", "l"])
    batches = [batch(["a", "b"], [0, 1, 0]), batch(["c", "d"], [1, 0, 0]), batch([str(i) for i in range(9)], [8, 0])]
    t = pa.Table.from_batches(batches)
    expected = [{"d": d, "s": {"d": d}, "l": [d]} for d in ["a", "b", "a", "d", "c", "c", "8", "0"]]
    assert vorn.loads(vorn.dumps(t)) == expected
    assert vorn.dumps(t) == vorn.dumps(expected)
    # Entries that are dicts are made for each cell: no two rows share one.
    entries = pa.StructArray.from_arrays([pa.array([1, 2])], names=["k"])
    column = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()), entries)
    rows = _arrow.rows(pa.table({"c": column}).__arrow_c_stream__())
    assert rows == [{"c": {"k": 1}}, {"c": {"k": 2}}, {"c": {"k": 1}}] and rows[0]["c"] is not rows[2]["c"]


def test_null_typed_children_and_null_dictionary_entries() -> None:
    # A null-typed array has no buffers, wherever it stands: its cells are None in structs and lists.
    for rows in ([{"s": {"a": None, "b": 1}}, {"s": {"a": None, "b": 2}}], [{"l": [None, None]}, {"l": [None]}]):
        assert vorn.loads(vorn.dumps(vorn.loads_arrow(vorn.dumps(rows)))) == rows
    # An index naming a null dictionary entry is a null cell: absent at the top, None inside.
    entries = pa.array(["x", None])
    column = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 0], pa.int32()), entries)
    inner = pa.StructArray.from_arrays([column], names=["d"])
    t = pa.table({"d": column, "s": inner, "l": pa.ListArray.from_arrays([0, 2, 2, 4, 4], column)})
    assert vorn.loads(vorn.dumps(t)) == [
        {"d": "x", "s": {"d": "x"}, "l": ["x", None]}, {"s": {"d": None}, "l": []},
        {"s": {"d": None}, "l": [None, "x"]}, {"d": "x", "s": {"d": "x"}, "l": []},
    ]


def test_empty_tables_and_tables_inside_values() -> None:
    empty = pa.table({"a": pa.array([], pa.int64())})
    assert vorn.loads(vorn.dumps(empty)) == []
    t = table("utf8", 3, nulls=True)
    assert vorn.loads(vorn.dumps({"t": [t]})) == {"t": [without_nulls(t.to_pylist())]}


def test_default_still_applies_and_refusals_keep_their_path() -> None:
    assert vorn.loads(vorn.dumps([object()], default=lambda o: "x")) == ["x"]
    with pytest.raises(TypeError, match=r"value of type object at \$\.a\[0\] is not supported"):
        vorn.dumps({"a": [object()]})
    t = table("int64", 2, nulls=False)
    assert vorn.loads(vorn.dumps(object(), default=lambda o: t)) == t.to_pylist()


class Counted:
    """A table that counts how often its stream is taken."""

    def __init__(self, t) -> None:
        self.t, self.streams = t, 0

    def __arrow_c_stream__(self, requested_schema=None):
        self.streams += 1
        return self.t.__arrow_c_stream__(requested_schema)


@pytest.mark.parametrize("default", [None, lambda o: "x"], ids=["refused", "default"])
def test_a_table_beside_a_value_for_default_is_read_once(default) -> None:
    t = Counted(table("utf8", 3, nulls=False))
    value = {"t": t, "x": object()}
    if default is None:
        with pytest.raises(TypeError, match=r"^value of type object at \$\.x is not supported$"):
            vorn.dumps(value)
    else:
        assert vorn.loads(vorn.dumps(value, default=default)) == {"t": t.t.to_pylist(), "x": "x"}
    assert t.streams == 1


def _nested_list(levels: int) -> pa.DataType:
    t = pa.int64()
    for _ in range(levels):
        t = pa.list_(t)
    return t


@pytest.mark.parametrize(
    "column, text",
    [
        (pa.array([1], pa.timestamp("s")), "column 'c': Arrow type 'tss:' cannot be written"),
        (pa.array([b"x"], pa.binary()), "column 'c': Arrow type 'z' cannot be written"),
        (pa.array([{"x": b"y"}], pa.struct([("x", pa.binary())])), "column 'c': Arrow type 'z'"),
        (pa.array([], pa.decimal128(5, 2)), "column 'c': Arrow type 'd:5,2'"),
        (pa.array([], _nested_list(65)), "column 'c': its Arrow type nests more than 64 levels"),
    ],
)
def test_unsupported_types_are_refused_by_column(column, text: str) -> None:
    with pytest.raises(TypeError, match=text):
        vorn.dumps(pa.table({"c": column}))


def test_uint64_beyond_the_signed_range_is_the_encoders_overflow() -> None:
    with pytest.raises(OverflowError, match=r"at \$\[0\]\.u is outside the signed 64-bit range"):
        vorn.dumps(pa.table({"u": pa.array([2**64 - 1], pa.uint64())}))


def test_the_stream_is_released_exactly_once() -> None:
    # vorn's own tables count their live exports: a stream released twice or never shows here.
    source = vorn.loads_arrow(vorn.dumps([{"a": i, "b": str(i)} for i in range(100)]))
    before = _arrow.live_exports()
    assert vorn.loads(vorn.dumps(source)) == [{"a": i, "b": str(i)} for i in range(100)]
    assert _arrow.live_exports() == before
    capsule = pa.table({"a": [1]}).__arrow_c_stream__()
    assert _arrow.rows(capsule) == [{"a": 1}]
    with pytest.raises(ValueError, match="already consumed"):
        _arrow.rows(capsule)


# Arrow type -> the type loads_arrow(strings="plain") gives back for a column that holds no value
# (a table without rows, or a column null in every row): the type its column kind carries.
EMPTY_TYPES = {
    "int64": pa.int64(), "int8": pa.int64(), "uint32": pa.int64(), "uint64": pa.int64(),
    "float64": pa.float64(), "float32": pa.float64(), "bool": pa.bool_(),
    "utf8": pa.utf8(), "large_utf8": pa.utf8(), "dictionary": pa.utf8(),
    "struct": pa.struct([("x", pa.null()), ("y", pa.null())]), "list": pa.null(),
}


def empty_column_back(kind: str, rows: int):
    """Column `kind` as it comes back when it holds no value, beside an int64 column "id" of `rows` rows."""
    data = vorn.dumps(pa.table({"id": pa.array(range(rows), pa.int64()),
                                kind: pa.array([None] * rows, COLUMNS[kind][0])}))
    assert vorn.loads(data) == [{"id": i} for i in range(rows)]
    back = vorn.loads_arrow(data, strings="plain").to_pyarrow()
    assert back.column_names == ["id", kind] and back.column("id").to_pylist() == list(range(rows))
    return back, data


@pytest.mark.parametrize("rows", [0, 1, 9, 64])
@pytest.mark.parametrize("kind", list(COLUMNS))
def test_columns_that_hold_no_value_keep_their_name_and_type(kind: str, rows: int) -> None:
    back, data = empty_column_back(kind, rows)
    assert back.schema.field(kind).type == EMPTY_TYPES[kind]
    assert back.column(kind).to_pylist() == [None] * rows
    if kind in ("utf8", "large_utf8", "dictionary"):
        default = vorn.loads_arrow(data).to_pyarrow()
        assert default.schema.field(kind).type == pa.dictionary(pa.int32(), pa.utf8())


@pytest.mark.parametrize("rows", [0, 5])
def test_tables_without_values_equal_the_original(rows: int) -> None:
    # The types that come back as they are; a null-typed column, all null, also with rows.
    t = pa.table({"i": pa.array([None] * rows, pa.int64()), "f": pa.array([None] * rows, pa.float64()),
                  "b": pa.array([None] * rows, pa.bool_()), "s": pa.array([None] * rows, pa.utf8()),
                  "n": pa.nulls(rows)})
    if rows:
        t = t.append_column("v", pa.array(range(rows), pa.int64()))
    data = vorn.dumps(t)
    assert vorn.loads(data) == without_nulls(t.to_pylist())
    assert vorn.loads_arrow(data, strings="plain").to_pyarrow().equals(t)


def test_all_null_columns_beside_sparse_and_dense_ones() -> None:
    t = pa.table({"dense": list(range(70)), "gone": pa.array([None] * 70, pa.int64()),
                  "sparse": [None if i % 3 else f"s{i}" for i in range(70)], "null": pa.nulls(70)})
    data = vorn.dumps(t)
    assert vorn.loads(data) == without_nulls(t.to_pylist())
    back = vorn.loads_arrow(data, strings="plain").to_pyarrow()
    assert back.equals(t)


def shared_names():
    return pa.Table.from_arrays([pa.array([], pa.int64()), pa.array([], pa.int64())], names=["a", "a"])


@pytest.mark.parametrize(
    "value, path, expected",
    [
        # Only a table at the top level keeps its columns; two columns of one name make no header, and
        # no columns none: each is its rows, as a list of no dicts has no columns.
        ({"t": pa.table({"a": pa.array([], pa.int64())})}, ("t",), {"t": []}),
        (shared_names(), None, []),
        (pa.table({}), None, []),
    ],
    ids=["inside a value", "one name twice", "no columns"],
)
def test_where_the_columns_are_not_kept_the_rows_are_written(value, path, expected) -> None:
    data = vorn.dumps(value)
    assert vorn.loads(data) == expected
    assert vorn.loads_arrow(data, path=path).column_names == []


def test_without_compact_a_table_is_its_rows() -> None:
    empty = pa.table({"a": pa.array([], pa.int64())})
    assert vorn.dumps(empty, compact=False) == vorn.dumps([], compact=False)
    t = pa.table({"a": [1, 2], "n": pa.array([None, None], pa.int64())})
    assert vorn.dumps(t, compact=False) == vorn.dumps([{"a": 1}, {"a": 2}], compact=False)


# Column types written from the buffers: Arrow type -> cells (a None in them is a null cell).
NATIVE = {
    "int8": (pa.int8(), [0, -128, 127, None]),
    "int16": (pa.int16(), [7, -300, None]),
    "int32": (pa.int32(), [1, 2, 3, 2**31 - 1]),
    "int64": (pa.int64(), [0, -1, 2**63 - 1, -(2**63), None]),
    "uint8": (pa.uint8(), [255, 0]),
    "uint16": (pa.uint16(), [65535, None, 1]),
    "uint32": (pa.uint32(), [2**32 - 1, 5]),
    "uint64": (pa.uint64(), [2**63 - 1, 0, None]),
    "float32": (pa.float32(), [0.5, -1.25, 3.0, None]),
    "float64": (pa.float64(), [0.1, 2.5, 1e300, 3.0, None]),
    "bool": (pa.bool_(), [True, False, None, True]),
    "utf8": (pa.string(), ["", "a", "héllo", "x" * 40, None, "a"]),
    "large_utf8": (pa.large_string(), ["a", "bb", None]),
    "view": (pa.string_view(), ["short", "a string longer than twelve", None, "short"]),
    "dict8": (pa.dictionary(pa.int8(), pa.string()), ["red", "green", None, "red"]),
    "dict64": (pa.dictionary(pa.uint64(), pa.large_string()), ["n", "e" * 20, "n"]),
    "list": (pa.list_(pa.int64()), [[1, 2], [], None, [3, None]]),
    "large_list": (pa.large_list(pa.dictionary(pa.int8(), pa.string())), [["a", None, "b"], ["a"], None]),
    "struct": (
        pa.struct(
            [
                ("x", pa.int64()),
                ("y", pa.string()),
                ("d", pa.dictionary(pa.int8(), pa.string())),
                ("l", pa.list_(pa.float64())),
            ]
        ),
        [
            {"x": 1, "y": "a", "d": "p", "l": [0.5]},
            None,
            {"x": None, "y": "b", "d": None, "l": None},
            {"x": 2, "y": None, "d": "q", "l": []},
        ],
    ),
}


def layout(t, how: str):
    if how == "sliced":
        return t.slice(3)
    if how == "chunked":  # each chunk with its own dictionaries
        n = t.num_rows
        return pa.concat_tables([t.slice(0, n // 3), t.slice(n // 3, n // 3), t.slice(2 * (n // 3))])
    return t


def native(t) -> bool:
    return isinstance(_arrow.dumps(t.__arrow_c_stream__()), bytes)


@pytest.mark.parametrize("rows", [5, 63, 64, 65])
@pytest.mark.parametrize("how", ["whole", "sliced", "chunked"])
@pytest.mark.parametrize("kind", list(NATIVE))
def test_columns_written_from_buffers_give_the_bytes_of_the_rows(kind: str, how: str, rows: int) -> None:
    arrow_type, values = NATIVE[kind]
    extra = 3 if how == "sliced" else 0
    t = pa.table(
        {
            "id": pa.array(range(rows + extra), pa.int64()),
            kind: pa.array(cycle(values, rows + extra), arrow_type),
            "dense": pa.array(cycle([v for v in values if v is not None], rows + extra), arrow_type),
        }
    )
    t = layout(t, how)
    assert native(t)
    assert vorn.dumps(t) == vorn.dumps(without_nulls(t.to_pylist()))


def test_mixed_tables_written_from_buffers_give_the_bytes_of_the_rows() -> None:
    import random

    rng = random.Random(31)
    kinds = list(NATIVE)
    for _ in range(40):
        rows = rng.choice([2, 9, 64, 65, 200])
        columns = {}
        for c in range(rng.randint(1, 6)):
            arrow_type, values = NATIVE[rng.choice(kinds)]
            present = [v for v in values if v is not None]
            sparse = rng.random() < 0.5
            cells = [rng.choice(values if sparse else present) for _ in range(rows)]
            cells[rng.randrange(rows)] = present[0]  # each column holds a value
            columns[f"c{c}"] = pa.array(cells, arrow_type)
        t = layout(pa.table(columns), rng.choice(["whole", "chunked"]))
        assert vorn.dumps(t) == vorn.dumps(without_nulls(t.to_pylist())), t.schema


# Tables left to the rows path, whole, before a byte is written: the bytes (or error) are the rows'.
ROWS_PATH = {
    "one row": pa.table({"a": [1]}),
    "a nan": pa.table({"a": [1.0, float("nan")]}),
    "an infinity": pa.table({"a": [1.0, float("inf")], "b": ["x", "y"]}),
    "a struct in a struct": pa.table({"a": [1, 2], "s": [{"x": {"y": 1}}, {"x": {"y": 2}}]}),
    "one record": pa.table({"a": [1, 2], "s": [{"x": 1}, None]}),
    "a struct without members": pa.table({"a": [1, 2], "s": pa.array([{}, {}], pa.struct([]))}),
    "two members of one name": pa.table(
        {"a": [1, 2], "s": pa.StructArray.from_arrays([pa.array([1, 2]), pa.array([3, 4])], names=["x", "x"])}
    ),
    "a list of lists": pa.table({"a": [1, 2], "l": [[[1]], [[2, 3]]]}),
    "a list with a nan": pa.table({"a": [1, 2], "l": [[1.5], [float("nan")]]}),
    "an all-null column": pa.table({"a": [1, 2], "n": pa.array([None, None], pa.int64())}),
    "a null-typed column": pa.table({"a": [1, 2], "n": pa.nulls(2)}),
    "two columns of one name": pa.Table.from_arrays([pa.array([1, 2]), pa.array([3, 4])], names=["a", "a"]),
    "no row has a value": pa.table({"a": pa.array([None, None], pa.int64())}),
    "dictionary of ints": pa.table({"d": pa.array([1, 2]).dictionary_encode()}),
}


def outcome(write, t):
    try:
        return write(t)
    except Exception as error:  # noqa: BLE001 -- the outcome compared is the error's text
        return f"{type(error).__name__}: {error}"


def rows_path(t):
    rows, fields = _arrow.rows_and_fields(t.__arrow_c_stream__())
    return dumps_with_header(rows, fields) or vorn.dumps(rows)


@pytest.mark.parametrize("name", list(ROWS_PATH))
def test_tables_the_buffers_do_not_hold_take_the_rows_path(name: str) -> None:
    t = ROWS_PATH[name]
    assert not native(t)
    assert outcome(vorn.dumps, t) == outcome(rows_path, t)


def test_a_table_from_its_buffers_holds_no_object_per_cell() -> None:
    import tracemalloc

    n = 20_000
    t = pa.table({"i": range(n), "s": [f"name{i}" for i in range(n)], "f": [i / 4 for i in range(n)]})
    vorn.dumps(t)  # the encoder's spare memory, kept between calls
    tracemalloc.start()
    data = vorn.dumps(t)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # A node a cell (16 bytes), the string table's entries and the output; the rows take about
    # 170 bytes a cell.
    assert peak < 48 * 3 * n + 2 * len(data)


def bench_like(n: int, nulls: bool):
    """Numbers, bools, repeated strings and a struct, as the benchmark's order tables hold."""
    import random

    rng = random.Random(5)
    cities = pa.array([rng.choice(["oslo", "lima", "pune", "kobe"]) for _ in range(n)]).dictionary_encode()
    maybe = (lambda v: None if rng.random() < 0.2 else v) if nulls else (lambda v: v)
    return pa.table(
        {
            "id": range(n),
            "qty": [maybe(rng.randrange(100)) for _ in range(n)],
            "price": [maybe(rng.randrange(10**5) / 100) for _ in range(n)],
            "active": [rng.random() < 0.5 for _ in range(n)],
            "city": cities,
            "device": [{"os": rng.choice(["ios", "android"]), "version": rng.randrange(20)} for _ in range(n)],
        }
    )


def test_list_columns_longer_than_a_stretch_give_the_bytes_of_the_rows() -> None:
    # Lists are written a stretch of 4,096 rows at a time: stretches across batches and slices.
    n = 10_000
    lists = [None if i % 7 == 0 else list(range(i % 5)) for i in range(n)]
    members = [{"l": None if i % 3 == 0 else ["a", "b"][: i % 3], "x": i} for i in range(n)]
    t = layout(pa.table({"l": pa.array(lists, pa.list_(pa.int16())), "s": members}), "chunked").slice(5)
    assert native(t)
    assert vorn.dumps(t) == vorn.dumps(without_nulls(t.to_pylist()))


@pytest.mark.parametrize("nulls", [False, True], ids=["dense", "optional"])
def test_a_table_from_its_buffers_takes_at_most_twice_its_output(nulls: bool) -> None:
    import tracemalloc

    t = bench_like(50_000, nulls)
    vorn.dumps(t)  # the encoder's spare memory, kept between calls
    tracemalloc.start()
    data = vorn.dumps(t)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # The bytes object, the string table and one column's nodes (kept from the call before):
    # not every column's nodes at once.
    assert peak <= 2 * len(data)


def ints(values: list[int], width: str = "i"):
    import struct

    return pa.py_buffer(struct.pack(f"<{len(values)}{width}", *values))


def views(*cells: tuple[int, int, int]):
    """Views of strings longer than twelve bytes: (length, data buffer, offset) each."""
    import struct

    return pa.py_buffer(b"".join(struct.pack("<i4sii", n, b"abcd", b, o) for n, b, o in cells))


def spoiled(arrow_type, good: list[int], bad: list[int], *rest, **children):
    """(An array of offsets `good`, which pyarrow checks as it builds it and its table, and what
    changes them to `bad` once the table is built.)"""
    import struct

    raw = bytearray(struct.pack(f"<{len(good)}i", *good))
    array = pa.Array.from_buffers(arrow_type, len(good) - 1, [None, pa.py_buffer(raw), *rest], **children)
    return array, lambda: raw.__setitem__(slice(None), struct.pack(f"<{len(bad)}i", *bad))


DATA = pa.py_buffer(b"abcdefghijklmnopqrstuvwxyz")
ITEMS = pa.array([1, 2, 3], pa.int64())

# Arrays that pyarrow's full validation rejects, built without it -> what the refusal says.
MALFORMED = {
    "utf8 offsets decrease": (
        pa.Array.from_buffers(pa.string(), 3, [None, ints([0, 3, 1, 4]), DATA]),
        "offsets decrease",
    ),
    "large_utf8 offsets decrease": (
        pa.Array.from_buffers(pa.large_string(), 2, [None, ints([0, 9, 2], "q"), DATA]),
        "offsets decrease",
    ),
    "negative offset": (spoiled(pa.string(), [0, 1, 2], [-4, 1, 2], DATA), "negative"),
    "list beyond its items": (
        spoiled(pa.list_(pa.int64()), [0, 1, 3], [0, 1, 9], children=[ITEMS]),
        "beyond its items",
    ),
    "list offsets decrease": (
        pa.Array.from_buffers(pa.list_(pa.int64()), 2, [None, ints([0, 3, 1])], children=[ITEMS]),
        "offsets decrease",
    ),
    "view buffer index": (
        pa.Array.from_buffers(pa.string_view(), 2, [None, views((20, 0, 0), (20, 7, 0)), DATA]),
        "data buffer it does not have",
    ),
    "view beyond its buffer": (
        pa.Array.from_buffers(pa.string_view(), 2, [None, views((20, 0, 0), (20, 0, 10)), DATA]),
        "beyond its data buffer",
    ),
    "dictionary index": (
        pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), pa.array(["a", "b"]), safe=False),
        "index is out of range",
    ),
    "negative dictionary index": (
        pa.DictionaryArray.from_arrays(pa.array([-1, 0], pa.int8()), pa.array(["a", "b"]), safe=False),
        "index is out of range",
    ),
    "struct member": (
        pa.StructArray.from_arrays([pa.Array.from_buffers(pa.string(), 2, [None, ints([0, 5, 2]), DATA])], names=["x"]),
        "offsets decrease",
    ),
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_arrays_are_refused_on_both_paths(name: str) -> None:
    bad, reason = MALFORMED[name]
    bad, spoil = bad if isinstance(bad, tuple) else (bad, lambda: None)
    t = pa.table({"id": pa.array(range(len(bad)), pa.int64()), "bad": bad})
    spoil()
    with pytest.raises(pa.lib.ArrowException):
        bad.validate(full=True)
    message = f"column 'bad': malformed Arrow array: .*{reason}"
    for write in (vorn.dumps, lambda t: vorn.dumps(t, compact=False), lambda t: vorn.dumps({"t": t})):
        with pytest.raises(ValueError, match=message):
            write(t)
