"""Rich types in both encoders: the same bytes from vorn.dumps and vorn.pure.dumps, msgspec's JSON text for
the scalar forms, typed decoding back to the value, and the refusals that name a type by module."""

from __future__ import annotations

import array
import collections
import dataclasses
import datetime
import decimal
import enum
import json
import uuid
from typing import Any, Optional

import msgspec
import pytest

import vorn
import vorn.pure
from typed_types import Color, Level, Node, Order, Pair, Point, Unslotted

UTC = datetime.timezone.utc


def zone(seconds: float) -> datetime.timezone:
    return datetime.timezone(datetime.timedelta(seconds=seconds))


def same_in_both(value: Any, **options: Any) -> bytes:
    for compact in (True, False):
        data = vorn.dumps(value, compact=compact, **options)
        assert data == vorn.pure.dumps(value, compact=compact, **options)
    return data


# Written as msgspec.json.encode writes them; offsets in seconds round to minutes as it rounds them.
SCALARS = [
    datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(2024, 1, 2, 3, 4, 5, 120, tzinfo=UTC),
    datetime.datetime(1, 1, 1, tzinfo=zone(-5.5 * 3600)), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    *[datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone(s)) for s in (30, -30, 59, 90, -90, -3630, -30.000001, 3659)],
    datetime.date(2024, 5, 1), datetime.date(1, 1, 1), datetime.time(3, 4), datetime.time(3, 4, 5, 600),
    datetime.time(0, 0, tzinfo=UTC), datetime.time(23, 59, 59, 1, tzinfo=zone(-150)),
    uuid.UUID(int=12345), uuid.UUID("ABCDEF12-1234-5678-1234-567812345678"),
    decimal.Decimal("1.50"), decimal.Decimal("-0"), decimal.Decimal("1E+3"), decimal.Decimal("NaN"),
    b"", b"hi", b"\x00\xff" * 40, bytearray(b"abcd"), memoryview(b"xyz"), memoryview(array.array("i", [1, 2])),
    Color.RED, Level.HIGH,
]


@pytest.mark.parametrize("value", SCALARS)
def test_scalar_forms_are_msgspecs(value: Any) -> None:
    data = same_in_both([value, {"k": value}])
    expected = json.loads(msgspec.json.encode(value))
    assert vorn.loads(data) == [expected, {"k": expected}]


Enumish = enum.Enum("Enumish", {"DAY": datetime.date(2024, 1, 2), "POINT": Pair(1)})


@dataclasses.dataclass
class Later:
    a: int
    unset: int = dataclasses.field(init=False)
    when: Optional[datetime.date] = None


Named = collections.namedtuple("Named", "x y")

# (value, what it decodes to): containers of fields, values of members, sets as lists.
CONTAINERS = [
    (Pair(1), {"left": 1, "right": "r"}), (Named(1, [2]), {"x": 1, "y": [2]}),
    (Point(1, 2.5, ["a"]), {"x": 1, "y": 2.5, "tags": ["a"]}), (Later(3), {"a": 3, "when": None}),
    ([Later(1), Later(2)], [{"a": 1, "when": None}, {"a": 2, "when": None}]),
    (Enumish.DAY, "2024-01-02"), (Enumish.POINT, {"left": 1, "right": "r"}),
    ({"b", "c", "a"}, ["a", "b", "c"]), (frozenset({3, -1.5, 2**40}), [-1.5, 3, 2**40]), (set(), []),
    ({Level.HIGH, Level.LOW}, None), ({1, "a"}, None), ({True, 2}, None),
]


@pytest.mark.parametrize("value, expected", CONTAINERS)
def test_containers_and_members(value: Any, expected: Any) -> None:
    data = same_in_both(value)
    # Sets of anything but exact str, or exact int and float, keep their iteration order.
    assert vorn.loads(data) == (list(value) if expected is None else expected)


def test_numpy_scalars_are_their_items() -> None:
    np = pytest.importorskip("numpy")
    value = [np.int64(-3), np.uint8(200), np.bool_(True), np.float32(0.5), np.float64(2.5), np.str_("s"),
             np.datetime64("2024-01-02")]
    assert vorn.loads(same_in_both(value)) == [-3, 200, True, 0.5, 2.5, "s", "2024-01-02"]


NOW = datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=zone(-3600))
ORDER = Order(1, "ann", 9.5, True, None)
# (type, value): vorn.loads(vorn.dumps(value), type=type) == value.
ROUND_TRIPS = [
    (datetime.datetime, NOW), (datetime.datetime, NOW.replace(tzinfo=None)), (datetime.date, NOW.date()),
    (datetime.time, NOW.time()), (datetime.time, datetime.time(1, 2, tzinfo=UTC)), (uuid.UUID, uuid.UUID(int=7)),
    (decimal.Decimal, decimal.Decimal("-12.340")), (bytes, b"\x00\xfe\xff"), (bytearray, bytearray(b"xy")),
    (Color, Color.GREEN), (Level, Level.LOW), (Point, Point(1, 0.5, ["t"])), (list[Order], [ORDER, ORDER]),
    (Node, Node(1, [Node(2), Node(3, [Node(4)])])), (Pair, Pair(2, "x")), (list[Pair], [Pair(1), Pair(2)]),
    (Unslotted, Unslotted(1, "z")), (set[str], {"b", "a"}), (frozenset[int], frozenset({5, 1})),
    (tuple[int, datetime.date], (1, NOW.date())), (dict[str, uuid.UUID], {"id": uuid.UUID(int=2**127)}),
    (Optional[decimal.Decimal], None), (list[Color], [Color.RED, Color.GREEN]),
]


@pytest.mark.parametrize("tp, value", ROUND_TRIPS)
def test_typed_round_trip(tp: Any, value: Any) -> None:
    assert vorn.loads(same_in_both(value), type=tp) == value


class Fake:
    """Named like numpy's bool, but not a numpy scalar: refused by that name."""


Fake.__module__, Fake.__qualname__ = "numpy", "bool"


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize("value, message", [
    ([Fake()], "value of type numpy.bool at $[0] is not supported"),
    ({"a": Outer.Inner()}, "value of type test_rich.Outer.Inner at $.a is not supported"),
    ([datetime.timedelta(1)], "value of type datetime.timedelta at $[0] is not supported"),
    ([memoryview(b"abcd")[::2]], "value of type memoryview at $[0] is not supported"),
    ({"k": {Fake(): 1}}, "at $.k is of type numpy.bool, not str"),
])
def test_refusals_name_the_type_by_module(value: Any, message: str) -> None:
    for dumps in (vorn.dumps, vorn.pure.dumps):
        with pytest.raises(TypeError) as caught:
            dumps(value)
        assert str(caught.value).endswith(message)


def test_default_gets_what_no_conversion_takes() -> None:
    seen: list[Any] = []

    def default(value: Any) -> Any:
        seen.append(value)
        return str(value)

    value = [datetime.timedelta(1), datetime.date(2024, 1, 2), b"x", Fake()]
    assert vorn.loads(same_in_both(value, default=default)) == ["1 day, 0:00:00", "2024-01-02", "eA==", str(value[3])]
    assert [type(v) for v in seen] == [datetime.timedelta, Fake] * 4


@dataclasses.dataclass
class Clearing:
    """A field whose getter empties the list the instance is in and drops the rest of it."""

    box: list[Any]

    def __getattribute__(self, name: str) -> Any:
        box = object.__getattribute__(self, "box")
        if name == "box":
            held = list(box)
            box.clear()
            return [len(held)]
        return object.__getattribute__(self, name)


def test_conversion_that_changes_the_value() -> None:
    outcomes = []
    for dumps in (vorn.dumps, vorn.pure.dumps):
        box: list[Any] = ["x" * 30, {"s": {"a", "b"}}]
        box.insert(1, Clearing(box))
        outcomes.append(vorn.loads(dumps(box)))
    assert outcomes[0] == outcomes[1] == ["x" * 30, {"box": [3]}, {"s": ["a", "b"]}]


def test_conversions_leave_nothing_behind() -> None:
    import sys

    value = [Point(1, 0.5, ["t"]), Pair(2), Color.RED, NOW, NOW.date(), NOW.time(), uuid.UUID(int=1),
             decimal.Decimal("2.5"), b"xyz", bytearray(b"ab"), {"b", "a"}, frozenset({2, 1}), {1, "a"}, [Fake()]]

    def encode_all() -> None:
        for compact in (True, False):
            vorn.dumps(value[:-1], compact=compact)
            with pytest.raises(TypeError):
                vorn.dumps(value, compact=compact)

    # The interpreter's caches that the conversions touch fill within a few hundred runs; a leak grows with each.
    for _ in range(1000):
        encode_all()
    before = sys.getallocatedblocks()
    for _ in range(1000):
        encode_all()
    assert sys.getallocatedblocks() - before < 100
