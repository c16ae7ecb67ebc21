"""loads_arrow(schema=...): the types a caller pins, where the values fit, and the refusals by name."""

from __future__ import annotations

import datetime
from decimal import Decimal

import pytest

import vorn
from vorn import _arrow

pa = pytest.importorskip("pyarrow", reason="pyarrow is in the 'test' extra")

TYPED = pa.table({
    "i8": pa.array([1, -128, None], pa.int8()), "u16": pa.array([1, 2, 65535], pa.uint16()),
    "i32": pa.array([1, None, -5], pa.int32()), "u64": pa.array([0, 2**62 + 5, 7], pa.uint64()),
    "f32": pa.array([1.5, 0.1, None], pa.float32()), "f64": pa.array([1.5, 0.25, 3.0], pa.float64()),
    "s": pa.array(["a", "bb", None]), "ls": pa.array(["x", "y", "x"], pa.large_string()),
    "d": pa.array(["p", "q", "p"]).dictionary_encode(), "b": pa.array([True, None, False]),
    "n": pa.array([None, None, None], pa.null()), "none_i32": pa.array([None, None, None], pa.int32()),
    "st": pa.array([{"a": 1, "b": "x"}, {"a": 2, "b": None}, None],
                   pa.struct([("a", pa.int16()), ("b", pa.string()), ("c", pa.float32())])),
    "li": pa.array([[1, 2], [], None], pa.list_(pa.int8())),
})


@pytest.mark.parametrize("table", [TYPED, TYPED.slice(1, 1), TYPED.slice(0, 0)], ids=["whole", "one", "empty"])
def test_a_table_comes_back_with_its_own_types(table) -> None:
    back = pa.table(vorn.loads_arrow(vorn.dumps(table), schema=table.schema))
    assert back.schema == table.schema
    assert back.to_pylist() == table.to_pylist()
    back.validate(full=True)


def rows(name: str, values: list) -> bytes:
    return vorn.dumps([{name: value} for value in values])


UTC = datetime.timezone.utc
# (column values, Arrow type, the values read back, or (error, message))
CASES = [
    ([1, 300], pa.int16(), [1, 300]),
    ([1, 300], pa.int8(), (ValueError, "column 'c': 300 in row 1 does not fit Arrow type 'c'")),
    ([1, -1], pa.uint8(), (ValueError, "-1 in row 1 does not fit Arrow type 'C'")),
    ([0, 2**63 - 1], pa.uint64(), [0, 2**63 - 1]),
    ([1, 2**53 + 1], pa.float64(), (ValueError, "9007199254740993 in row 1")),
    ([3, 2**24 + 1], pa.float32(), (ValueError, "16777217 in row 1 does not fit Arrow type 'f'")),
    ([1, -25], pa.decimal128(5, 2), [Decimal("1.00"), Decimal("-25.00")]),
    ([1, 300], pa.decimal128(3, 1), (ValueError, "300 in row 1 does not fit Arrow type 'd:3,1'")),
    ([10**18, -(10**18)], pa.decimal128(38, 19), [Decimal(10**18), Decimal(-(10**18))]),
    ([10**18], pa.decimal128(38, 20), (ValueError, "1000000000000000000 in row 0 does not fit")),
    ([1000], pa.timestamp("ms", "UTC"), [datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC)]),
    ([1.5, 0.1], pa.float32(), [1.5, 0.10000000149011612]),
    ([1.5, 1e300], pa.float32(), (ValueError, "1.0000000000000001e\\+300 in row 1")),
    ([1e19, 3], pa.uint64(), [10**19, 3]),
    ([1e19], pa.int64(), (ValueError, "1e\\+19 in row 0 does not fit Arrow type 'l'")),
    ([1.5, 2.5], pa.int64(), (ValueError, "1.5 in row 0 does not fit")),
    ([0.1 + 0.2, 1.5], pa.decimal128(10, 2), (TypeError, "Arrow type 'd:10,2' cannot hold a column of Arrow type 'g'")),
    # Decimal columns: exact as decimals, rounded as float64 as without a schema.
    ([1.25, -2.5], pa.decimal128(5, 2), [Decimal("1.25"), Decimal("-2.50")]),
    ([1.25, -2.5], pa.decimal128(3, 1), (ValueError, "1.25 in row 0 does not fit Arrow type 'd:3,1'")),
    ([1.25, -2.5], pa.float32(), [1.25, -2.5]),
    ([2.5, 3.0, 4.5], pa.int16(), (ValueError, "2.5 in row 0")),
    (["a", "b", "a"], pa.string(), ["a", "b", "a"]),
    (["a", "b", "a"], pa.large_string(), ["a", "b", "a"]),
    (["x1", "x2", "x1", None], pa.dictionary(pa.int32(), pa.string()), ["x1", "x2", "x1", None]),
    (["a", "b"], pa.int64(), (TypeError, "column 'c': Arrow type 'l' cannot hold a column of Arrow type")),
    ([True, False], pa.bool_(), [True, False]),
    ([True, False], pa.int8(), (TypeError, "Arrow type 'c' cannot hold a column of Arrow type 'b'")),
    ([None, None], pa.int32(), [None, None]),
    ([None, None], pa.large_string(), [None, None]),
    ([1, None], pa.null(), (ValueError, "a value in row 0 does not fit Arrow type 'n'")),
    (["a"], pa.binary(), (TypeError, "column 'c': Arrow type 'z' is not a type loads_arrow builds")),
    ([[1]], pa.large_list(pa.int64()), (TypeError, "Arrow type '\\+L' is not a type")),
    ([{"a": 300}], pa.struct([("a", pa.int8())]), (ValueError, "column 'c.a': 300 in row 0")),
    ([{"a": 1}], pa.struct([("b", pa.int8())]), (ValueError, "column 'c.b' of the schema .* is not in the table")),
]


@pytest.mark.parametrize(("values", "type_", "expected"), CASES)
def test_types_where_the_values_fit(values: list, type_, expected) -> None:
    schema = pa.schema([("c", type_)])
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            vorn.loads_arrow(rows("c", values), schema=schema)
        return
    table = pa.table(vorn.loads_arrow(rows("c", values), schema=schema))
    assert table.schema == schema
    table.validate(full=True)
    assert table.column("c").to_pylist() == expected


def test_the_schema_names_some_columns() -> None:
    data = vorn.dumps([{"a": 1, "d": 1.25, "s": "x"}, {"a": 2, "d": 2.5, "s": "y"}])
    # Columns not named keep their types (decimals as float64), the table its order.
    table = pa.table(vorn.loads_arrow(data, schema=pa.schema([("s", pa.string())])))
    assert table.schema == pa.schema([("a", pa.int64()), ("d", pa.float64()), ("s", pa.string())])
    assert table.column("d").to_pylist() == [1.25, 2.5]
    with pytest.raises(ValueError, match="column 'b' of the schema \\(Arrow type 'l'\\) is not in the table"):
        vorn.loads_arrow(data, schema=pa.schema([("b", pa.int64())]))
    with pytest.raises(TypeError, match="a schema is a struct of columns .*'l'"):
        vorn.loads_arrow(data, schema=pa.int64())
    with pytest.raises(TypeError, match="schema must be an Arrow schema"):
        vorn.loads_arrow(data, schema=[("a", "int64")])


def test_a_list_of_values_takes_a_schema() -> None:
    data = vorn.dumps({"v": [1.5, 2.5] * 8})
    table = pa.table(vorn.loads_arrow(data, path="v", schema=pa.schema([("values", pa.float32())])))
    assert table.schema.types == [pa.float32()] and len(table) == 16


def test_the_budget_pays_for_the_converted_columns() -> None:
    data = rows("c", list(range(1000)))
    low, high = 0, 1 << 20  # the least budget that reads the table as it is
    while low < high:
        middle = (low + high) // 2
        try:
            vorn.loads_arrow(data, max_bytes=middle)
            high = middle
        except vorn.OutputTooLarge:
            low = middle + 1
    with pytest.raises(vorn.OutputTooLarge) as info:
        vorn.loads_arrow(data, max_bytes=low, schema=pa.schema([("c", pa.decimal128(10, 0))]))
    assert info.value.column == "c"


def test_each_failed_allocation_of_a_conversion_is_a_memory_error() -> None:
    data, before = vorn.dumps(TYPED), _arrow.live_exports()
    for count in range(10_000):
        _arrow.fail_raw_allocations_after(count)
        try:
            table = vorn.loads_arrow(data, schema=TYPED.schema)
        except MemoryError:
            continue
        finally:
            _arrow.fail_raw_allocations_after(-1)
        break
    assert count > 20 and pa.table(table).schema == TYPED.schema
    del table
    assert _arrow.live_exports() == before
