"""Typed decoding (`vorn.loads(data, type=...)`, `vorn.Decoder`), checked against msgspec.convert in
its strict mode: the same value, or a refusal with the same message at the same path. Both paths are
checked: the native typed target where the type allows it, and the Python converter."""

from __future__ import annotations

import datetime
import decimal
import io
import re
import typing
import uuid
from typing import Any, Literal, Optional, Union

import msgspec
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorn
from typed_types import Checked, Color, Level, Mixed, Money, Movie, Node, Order, Pair, Partial, Point, Unslotted

ROW = {"id": 1, "customer": "a", "total": 2, "paid": True}
# (type, value): each is encoded, decoded, and converted both ways.
CASES = [
    (int, 1), (int, True), (int, 1.5), (float, 3), (float, True), (str, "a"), (bool, 0), (None, None), (None, 0),
    (list[int], [1, "x"]), (list[int], {"a": 1}), (tuple[int, str], [1]), (tuple[int, str], [1, "a"]),
    (tuple[int, ...], [1, None]), (set[str], ["a", "a"]), (frozenset[int], [1, 2]), (set[Any], [[1]]),
    (dict[str, int], {"a": None}), (dict[str, list[int]], {"k": [1, "x"]}), (typing.List[int], [1]),
    (Optional[int], "x"), (Union[int, str, None], 1.5), (Union[int, list[int]], [1, "x"]), (int | None, None),
    (Union[float, decimal.Decimal], 1), (Optional[decimal.Decimal], 0.1), (Union[int, float], 2),
    (Literal["a", "b"], "c"), (Literal[1, 2], 3), (Literal[1, "a"], 1.5), (Literal["a", None], None),
    (Optional[Literal["a"]], 3), (Union[Literal[1], int], 5),
    (Color, "red"), (Color, "blue"), (Color, 1), (Level, 2), (Level, 5), (Level, True), (Optional[Color], "z"),
    (datetime.datetime, "2024-01-02T03:04:05Z"), (datetime.datetime, "2024-01-02 03:04:05.1234567+01:00"),
    (datetime.datetime, "2024-01-02t03:04:05z"), (datetime.datetime, "2024-01-02T03:04Z"),
    (datetime.datetime, "2024-02-30T00:00:00Z"), (datetime.datetime, "9999-12-31T23:59:59.9999999Z"),
    (datetime.datetime, "2024-01-02T03:04:05+0100"), (datetime.datetime, "2024-01-02T03:04:05-00:00"),
    (datetime.datetime, "2024-01-02T03:04:05+24:00"), (datetime.datetime, "2024-01-02T03:04:05+01"),
    (datetime.datetime, "0000-01-01T00:00:00"), (datetime.datetime, 5),
    (datetime.date, "2024-01-02"), (datetime.date, "2024-1-2"), (datetime.date, "2024-01-02Z"),
    (datetime.time, "23:59:59.9999996"), (datetime.time, "03:04:05z"), (datetime.time, "03:04"),
    (datetime.time, "03:04:05.+01:00"), (datetime.time, "03:04:05-23:59"),
    (uuid.UUID, "12345678123456781234567812345678"), (uuid.UUID, "12345678-1234-5678-1234-56781234567G"),
    (uuid.UUID, "1234567812345678-1234-567812345678"), (uuid.UUID, "ABCDEF12-1234-5678-1234-567812345678"),
    (decimal.Decimal, "1.50"), (decimal.Decimal, "x"), (decimal.Decimal, 7), (decimal.Decimal, True),
    (decimal.Decimal, " 1_0"), (bytes, "aGk="), (bytes, "aGk"), (bytes, "a-_="), (bytearray, ""),
    (Point, {"x": 1, "z": 2}), (Point, {"y": 1.5}), (Point, {"x": 1, "tags": ["a", 2]}), (Point, [1]),
    (list[Order], [ROW, {**ROW, "paid": "no"}]), (Order, {**ROW, "note": "n"}), (Order, {**ROW, "note": 3}),
    (Node, {"value": 1, "children": [{"value": 2}, {"value": 3, "children": [{"value": None}]}]}),
    (Checked, {"n": 4}), (Unslotted, {"a": 1}), (Unslotted, {"b": "x", "a": 2}), (Movie, {"title": "t"}), (Movie, {"title": "t", "year": 1999, "x": 0}), (Partial, {}),
    (Partial, {"year": "x"}), (Pair, [1]), (Pair, [1, "x", 2]), (Pair, ["x"]), (Pair, []), (Pair, "x"),
    (Union[Point, None, list[int]], 3), (Union[int, Pair], [1, "a"]),
    (dict, {"a": 1}), (list, [1, "a"]), (tuple, [1]), (set, [1]), (Any, [1, {"a": None}]), (object, 1),
]


def outcome(run: typing.Callable[[], Any]) -> tuple[Any, ...]:
    try:
        result = run()
    except (msgspec.ValidationError, vorn.ValidationError) as error:
        return ("refused", str(error))
    return ("ok", type(result), result)


def msgspec_outcome(tp: Any, data: bytes, dec_hook: Any = None) -> tuple[Any, ...]:
    return outcome(lambda: msgspec.convert(vorn.loads(data), tp, dec_hook=dec_hook))


def python_decoder(tp: Any, dec_hook: Any = None) -> vorn.Decoder:
    """A decoder that converts in Python (the reference) whatever the type."""
    decoder = vorn.Decoder(tp, dec_hook=dec_hook)
    decoder._native = None
    return decoder


def both_outcomes(tp: Any, data: bytes) -> list[tuple[Any, ...]]:
    """The outcomes of the native path (where the type has one) and of the Python path."""
    return [outcome(lambda: vorn.loads(data, type=tp)), outcome(lambda: python_decoder(tp).decode(data))]


@pytest.mark.parametrize("tp, value", CASES)
def test_converts_as_msgspec_does(tp, value):
    data = vorn.dumps(value)
    assert both_outcomes(tp, data) == [msgspec_outcome(tp, data)] * 2


# Types composed at random, and values that fit them but for a value replaced now and then (no NamedTuple:
# from an object, it is the one place where this conversion accepts what msgspec refuses).
INT64 = st.integers(-(2**63), 2**63 - 1)
LEAVES: dict[Any, st.SearchStrategy[Any]] = {
    int: INT64, float: st.floats(allow_nan=False, allow_infinity=False), str: st.text(max_size=4),
    bool: st.booleans(), type(None): st.none(), Any: INT64, Color: st.sampled_from(["red", "green"]),
    Level: st.sampled_from([1, 2]), Literal["a", 2]: st.sampled_from(["a", 2]), datetime.date: st.dates().map(str),
    datetime.datetime: st.datetimes().map(lambda d: d.isoformat()), uuid.UUID: st.uuids().map(str),
    decimal.Decimal: st.decimals(allow_nan=False, places=3).map(str),
    Point: st.fixed_dictionaries({"x": INT64}, optional={"tags": st.lists(st.text(max_size=2))}),
    Movie: st.fixed_dictionaries({"title": st.text(), "year": INT64}),
}
# Leaves that the native typed target has (with Point and Movie above): random types of these alone
# run it rather than the Python converter.
NATIVE_LEAVES = [int, float, str, bool, type(None), Any, Point, Movie, Order, Unslotted, Color, Level, Literal["a", 2]]
LEAVES[Order] = st.fixed_dictionaries({"id": INT64, "customer": st.text(max_size=2), "total": st.floats(-9, 9),
                                       "paid": st.booleans()}, optional={"note": st.none() | st.text(max_size=2)})
LEAVES[Unslotted] = st.fixed_dictionaries({"a": INT64}, optional={"b": st.text(max_size=2)})
JUNK = st.one_of(st.none(), st.booleans(), INT64, st.floats(allow_nan=False, allow_infinity=False),
                 st.text(max_size=3), st.just([]), st.just({"x": 1}))
TYPES = st.recursive(st.sampled_from(list(LEAVES)), lambda inner: st.one_of(
    inner.map(lambda t: list[t]), inner.map(lambda t: tuple[t, ...]), inner.map(lambda t: dict[str, t]),
    inner.map(lambda t: Optional[t]), st.tuples(inner, inner).map(lambda p: tuple[p[0], p[1]])), max_leaves=4)
NATIVE_TYPES = st.recursive(st.sampled_from(NATIVE_LEAVES), lambda inner: st.one_of(
    inner.map(lambda t: list[t]), inner.map(lambda t: dict[str, t]), inner.map(lambda t: Optional[t]),
    inner.map(lambda t: tuple[t, ...])), max_leaves=4)


def values_for(tp: Any) -> st.SearchStrategy[Any]:
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin is list or (origin is tuple and args[-1] is Ellipsis):
        fits = st.lists(values_for(args[0]), max_size=3)
    elif origin is tuple:
        fits = st.tuples(*map(values_for, args)).map(list)
    elif origin is dict:
        fits = st.dictionaries(st.text(max_size=2), values_for(args[1]), max_size=3)
    elif origin is Union:
        fits = st.one_of(*map(values_for, args))
    else:
        fits = LEAVES[tp]
    return st.integers(0, 15).flatmap(lambda n: JUNK if n == 0 else fits)


@pytest.mark.parametrize("types", [TYPES, NATIVE_TYPES], ids=["all", "native"])
@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_random_types_convert_as_msgspec_does(types, data):
    tp = data.draw(types)
    encoded = vorn.dumps(data.draw(values_for(tp)))
    assert both_outcomes(tp, encoded) == [msgspec_outcome(tp, encoded)] * 2


# (type, value, path, offset): where the native path says the refused value starts (the Python path
# always says None). Header 2 bytes; a table's cells are read before any row is made: no offset.
ROWS = [ROW, {**ROW, "total": "x"}]
OFFSETS = [
    (int, "x", "$", 2), (list[int], [1, 2, "x"], "$[2]", 6), (dict[str, list[int]], {"a": [1, None]}, "$[...][1]", 9),
    (Point, {"y": 1.5}, "$", 2), (Point, {"x": 1, "tags": ["a", 2]}, "$.tags[1]", 16),
    (list[Point], [{"x": 1}, "s"], "$[1]", 9), (Optional[list[Order]], ROWS, "$[1].total", None),
]


@pytest.mark.parametrize("tp, value, path, offset", OFFSETS)
def test_native_refusals_say_where_the_value_starts(tp, value, path, offset):
    data = vorn.dumps(value)
    for decoder, where in (vorn.Decoder(tp), offset), (python_decoder(tp), None):
        with pytest.raises(vorn.ValidationError) as caught:
            decoder.decode(data)
        assert (caught.value.path, caught.value.offset) == (path, where)


@pytest.mark.parametrize("tp, data", [
    (list[int], vorn.dumps(["s", 5]) + b"\x00"), (list[Point], vorn.dumps([{"x": "s"}, 5])[:-1] + b"\x0e"),
    (list[Order], vorn.dumps([ROW, {**ROW, "id": "s"}, [1]])[:-2]), (dict[str, int], vorn.dumps({"a": "s", "b": 1})[:-1]),
    # Keys repeated in an object read as a record (the second by a string reference) or a dict.
    (Point, b"\x0f\x01\x08\x02\x41x\x81\x41x\x82"), (Unslotted, b"\x0f\x01\x08\x02\x42ab\x81\x06\x00\x82"),
    (dict[str, int], b"\x0f\x01\x08\x02\x41x\x81\x41x\x82"),
])
def test_invalid_bytes_are_the_vorn_error_of_loads(tp, data):  # after a refusal too
    with pytest.raises(vorn.VornError) as expected:
        vorn.loads(data)
    for decoder in vorn.Decoder(tp), python_decoder(tp):
        with pytest.raises(vorn.VornError) as caught:
            decoder.decode(data)
        assert type(caught.value) is type(expected.value) and str(caught.value) == str(expected.value)


@pytest.mark.parametrize("tp, native", [
    (list[Order], True), (dict[str, Optional[Point]], True), (Node, True), (Movie, True), (Unslotted, True),
    (Checked, False), (list[Pair], False), (set[int], True), (tuple[int, str], False), (Optional[Color], True), (Literal["a", 2], True),
    (Optional[datetime.date], False), (Any, False),
])
def test_native_where_the_plan_allows(tp, native):  # the rest converts in Python, as a whole
    assert (vorn.Decoder(tp)._native is not None) is native


def hook(tp, obj):
    if obj == "raise value":
        raise ValueError("not money")
    if obj == "raise key":
        raise KeyError("lost")
    return "wrong" if obj == "wrong" else tp(obj)


@pytest.mark.parametrize("value", [[1, 2], [1, "raise value"], [None, "wrong"]])
def test_dec_hook_as_msgspec(value):
    data = vorn.dumps(value)
    tp = list[Optional[Money]]
    assert outcome(lambda: vorn.loads(data, type=tp, dec_hook=hook)) == msgspec_outcome(tp, data, hook)


def test_dec_hook_failures():
    with pytest.raises(vorn.ValidationError) as caught:
        vorn.loads(vorn.dumps({"m": "raise value"}), type=dict[str, Money], dec_hook=hook)
    assert isinstance(caught.value.__cause__, ValueError) and caught.value.path == "$[...]"
    with pytest.raises(KeyError):  # anything but TypeError and ValueError propagates
        vorn.loads(vorn.dumps(["raise key"]), type=list[Money], dec_hook=hook)

    def mutating(tp, obj):  # changes the decoded value it is handed: what it returns is what counts
        obj.clear()
        return Money(0)

    assert vorn.loads(vorn.dumps([{"a": 1}]), type=list[Money], dec_hook=mutating) == [Money(0)]


@pytest.mark.parametrize("tp, message", [
    (Money, "needs a dec_hook - type `<class 'typed_types.Money'>`"), (Mixed, "Enums must contain either all str"),
    (Union[int, Money], "containing a custom type"), (Union[list[int], tuple[int]], "more than one array-like"),
    (Union[datetime.date, str], "more than one str-like"), (Union[Point, Movie], "more than one dict-like"),
    (Union[Level, int], "more than one int-like"), (dict[int, int], "dict keys must be str"),
    (typing.Callable, "type `typing.Callable` is not supported"), (Literal[1.5], "Literal values must be"),
    (datetime.timedelta, "timedelta"),
])
def test_unsupported_types_refused_when_the_decoder_is_made(tp, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        vorn.Decoder(tp, dec_hook=None if tp is Money else hook)


def test_api():
    data = vorn.dumps({"rows": [ROW, {**ROW, "total": "x"}]})
    assert vorn.loads(data) == vorn.loads(data, type=Any) == vorn.Decoder().decode(data)
    with pytest.raises(vorn.ValidationError) as caught:
        vorn.load(io.BytesIO(data), type=dict[str, list[Order]])
    error = caught.value
    # A cell of a table: read before its row is made, so its offset is not known.
    assert (error.message, error.path, error.offset) == ("Expected `float`, got `str`", "$[...][1].total", None)
    assert str(error) == "Expected `float`, got `str` - at `$[...][1].total`"
    with pytest.raises(vorn.VornError) as invalid:  # bytes are checked before the type
        vorn.loads(b"\x0f\x01\x07\x02\x80", type=int)
    assert not isinstance(invalid.value, vorn.ValidationError)
    decoder = vorn.Decoder(list[Pair])
    # A NamedTuple also comes from an object of its fields, as the encoder writes one.
    assert decoder.decode(vorn.dumps([{"left": 1}, [2, "b"]])) == [Pair(1, "r"), Pair(2, "b")]
    with pytest.raises(vorn.ValidationError, match=r"missing required field `left` - at `\$\[0\]`"):
        decoder.decode(vorn.dumps([{"right": "x"}]))


def test_deep_and_recursive_values():
    # 512 levels, the most a document holds: a Node per two of them.
    value: dict[str, Any] = {"value": 0}
    for depth in range(255):
        value = {"value": depth, "children": [value]}
    node = vorn.loads(vorn.dumps(value), type=Node)
    assert node.value == 254 and node.children[0].value == 253
    # Deeper than Python recurses (references can copy nested values that deep): refused, not a crash.
    for _ in range(5000):
        value = {"value": 0, "children": [value]}
    with pytest.raises(vorn.ValidationError, match="Nesting too deep"):
        vorn.Decoder(Node).convert(value)
    assert vorn.loads(vorn.dumps(["ab" * 8] * 100_000), type=set[str]) == {"ab" * 8}
