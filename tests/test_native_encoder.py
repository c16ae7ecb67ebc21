"""The native encoder against `vorn.pure`: the same bytes for every value either accepts, the same
exception type and message for every value either refuses, in both modes."""

from __future__ import annotations

import io
import json
import math
import os
import sys
from collections import OrderedDict
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorn
import vorn_native
from encoder_support import collecting_child
from test_encoder_properties import JSON_LIKE, KEYS, SCALARS, _containers
from vorn import _native, pure

CORPUS = Path(os.environ.get("VORN_CORPUS", Path(__file__).resolve().parents[2] / "shared" / "corpus"))
CORPUS_FILES = sorted(p for p in CORPUS.glob("*") if p.suffix in (".json", ".ndjson")) if CORPUS.is_dir() else []


def outcome(encode: Callable[..., bytes], value: object, **options: Any) -> tuple[object, object]:
    try:
        return "bytes", encode(value, **options)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)


def assert_same(value: object, **options: Any) -> tuple[object, object]:
    """Both encoders give the same outcome in both modes; returns the compact one."""
    for compact in (False, True):
        native = outcome(_native.dumps, value, compact=compact, **options)
        assert native == outcome(pure.dumps, value, compact=compact, **options)
    return native


def nest_dicts(depth: int, inner: object) -> object:
    for level in range(depth):
        inner = {chr(97 + level): inner}
    return inner


def nest(depth: int, inner: object) -> object:
    for _ in range(depth):
        inner = [inner]
    return inner


class S(str):
    pass


class I(int):  # noqa: E742 - a one-letter subclass name keeps the tables short
    pass


class F(float):
    pass


class L(list):  # type: ignore[type-arg]
    pass


class T(tuple):  # type: ignore[type-arg]
    pass


class D(dict):  # type: ignore[type-arg]
    pass


class Named:
    """Not text, though it says it is an identifier."""

    def isidentifier(self) -> bool:
        return True

    def __repr__(self) -> str:
        return "Named()"


class ReversedItems(dict):  # type: ignore[type-arg]
    def items(self):  # type: ignore[no-untyped-def, override]
        return list(reversed(list(super().items())))


class EvenItems(dict):  # type: ignore[type-arg]
    def items(self):  # type: ignore[no-untyped-def, override]
        return [pair for i, pair in enumerate(super().items()) if i % 2 == 0]


class Pairs(dict):  # type: ignore[type-arg]
    """Empty, with whatever items() it was given."""

    def __init__(self, pairs: list[object]) -> None:
        super().__init__()
        self.pairs = pairs

    def items(self):  # type: ignore[no-untyped-def, override]
        return self.pairs


class Apart(str):
    """Two of these with one text are two keys of a dict: their own hash and equality tell them apart."""

    def __hash__(self) -> int:
        return id(self)

    def __eq__(self, other: object) -> bool:
        return self is other


class Backwards(list):  # type: ignore[type-arg]
    def __iter__(self):  # type: ignore[no-untyped-def]
        return reversed(list(super().__iter__()))


def moved() -> OrderedDict[str, int]:
    d = OrderedDict(a=1, b=2, c=3)
    d.move_to_end("a")
    return d


def keyed(values: st.SearchStrategy[object]) -> st.SearchStrategy[object]:
    """Dicts whose keys may repeat a text: of a subclass's items(), or exact with `Apart` keys."""
    pairs = st.lists(st.tuples(KEYS | KEYS.map(Apart), values), max_size=4)
    return pairs.map(Pairs) | pairs.map(dict)


# Values beyond what the pure tests draw: refused ones, subclasses, odd mixes.
BAD = st.sampled_from([math.nan, math.inf, -math.inf, 2**63, -(2**63) - 1, 2**70, "\ud800", "a\udfffb", b"x",
                       object, {1: 2}, {(1,): 2}, {"ok": 1, None: 2}, {"\udc00": 1}, Decimal("1.5"), {1, 2}])
ODD = st.one_of(SCALARS.map(lambda v: S(v) if isinstance(v, str) else v),
                st.integers(-(2**63), 2**63 - 1).map(I), st.floats(allow_nan=False, allow_infinity=False).map(F))
ANY = st.recursive(st.one_of(SCALARS, BAD, ODD), lambda c: st.one_of(
    _containers(c), st.lists(c, max_size=4).map(L), st.lists(c, max_size=4).map(T),
    st.dictionaries(KEYS, c, max_size=4).map(D), st.dictionaries(KEYS.map(S), c, max_size=4), keyed(c)), max_leaves=30)
EXAMPLES = settings(max_examples=300, deadline=None)


@EXAMPLES
@given(JSON_LIKE)
def test_same_bytes_as_the_pure_encoder(value: object) -> None:
    kind, data = assert_same(value)
    assert kind == "bytes"
    assert vorn.loads(data) == vorn.loads(pure.dumps(value))  # type: ignore[arg-type]


@EXAMPLES
@given(ANY)
def test_same_outcome_for_any_value(value: object) -> None:
    kind, data = assert_same(value)
    if kind == "bytes":
        vorn.loads(data)  # never a document that the decoder refuses  # type: ignore[arg-type]


def _decimal(m: int, scale: int, nudge: int) -> float:
    value = m / 10**scale
    for _ in range(abs(nudge)):
        value = math.nextafter(value, math.copysign(math.inf, nudge))
    return value


# Floats that are, or are one or two ulps from, decimals at each scale, up to the mantissa limits:
# the column-kind choice must reject a scale exactly when it does not bring every value back.
DECIMALS = st.builds(_decimal, st.integers(-(2**54), 2**54) | st.integers(-999, 999), st.integers(0, 7),
                     st.sampled_from([0, 0, 0, 1, -1, 2]))


@EXAMPLES
@given(st.lists(DECIMALS | st.integers(-(2**54), 2**54), min_size=2, max_size=8))
def test_decimal_columns(values: list[object]) -> None:
    assert assert_same(values)[0] == "bytes"
    assert assert_same([{"x": v, "y": 1} for v in values])[0] == "bytes"


@settings(max_examples=100, deadline=None)
@given(JSON_LIKE)
def test_same_budget_fallback(value: object) -> None:
    # With no fixed allowance the fallback writes tabular parts plainly much more often.
    assert _native.encode(value, True, 0) == pure.encode(value, True, 0)


@pytest.mark.skipif(not CORPUS_FILES, reason=f"no corpus at {CORPUS}")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda p: p.name)
def test_corpus_files(path: Path) -> None:
    text = path.read_text(encoding="utf-8")
    value = json.loads(text) if path.suffix == ".json" else [json.loads(line) for line in text.splitlines() if line]
    for compact in (True, False):
        data = _native.dumps(value, compact=compact)
        assert data == pure.dumps(value, compact=compact)
        assert vorn_native.loads_binary(data) is not None


REFUSALS = [
    ([1, math.nan], ValueError, "float at $[1] is not finite (nan)"),
    ({"a": {"b": -math.inf}}, ValueError, "float at $.a.b is not finite (-inf)"),
    ({"n": [2**63]}, OverflowError, "int at $.n[0] is outside the signed 64-bit range"),
    (I(-(2**63) - 1), OverflowError, "int at $ is outside the signed 64-bit range"),
    (["\ud800"], ValueError, "str at $[0] cannot be written as UTF-8 (lone surrogate U+D800)"),
    ([S("a\udfff")], ValueError, "str at $[0] cannot be written as UTF-8 (lone surrogate U+DFFF)"),
    ({"k": {"\udfff": 1}}, ValueError, 'dict key at $.k["\\udfff"] cannot be written as UTF-8 (lone surrogate U+DFFF)'),
    ({"a": {1: 2}}, TypeError, "dict key 1 at $.a is of type int, not str"),
    ([{"ok": 1, b"k": 2}], TypeError, "dict key b'k' at $[0] is of type bytes, not str"),
    ({"a b": [1, {"c": object()}]}, TypeError, 'value of type object at $["a b"][1].c is not supported'),
    (D(x=L([T([1j])])), TypeError, "value of type complex at $.x[0][0] is not supported"),
    (nest(513, 0), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 33 + " is nested 513 levels deep; the limit is 512"),
    (nest(100_000, []), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 33 + " is nested 513 levels deep; the limit is 512"),
    (nest(511, {"deep": {"er": 1}}), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 30 + ".deep.er is nested 513 levels deep; the limit is 512"),
    # Lists of scalars too deep: the compact one pass wrote them, and the decoder refused the document.
    (nest(512, [1, 2]), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 33 + " is nested 513 levels deep; the limit is 512"),
    (nest(511, {"k": (2, "ab")}), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 31 + ".k[0] is nested 513 levels deep; the limit is 512"),
    # The first key of a dict too deep to open is named before the keys are checked: one not text by its repr.
    (nest(512, {Named(): 1}), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 30 + "[Named()] is nested 513 levels deep; the limit is 512"),
    (nest(512, {(1, "a"): 1}), ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 30 + "[(1, 'a')] is nested 513 levels deep; the limit is 512"),
    ({"x" * 300: [1, math.nan]}, ValueError, "float at $...[1] is not finite (nan)"),
    # items() pairs that do not unpack into two: Python's own messages, as the pure encoder's loop raises them.
    (Pairs([("a",)]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ({"x": Pairs([("a", 1), ()])}, ValueError, "not enough values to unpack (expected 2, got 0)"),
    ([Pairs(["ab", "abc"])], ValueError, "too many values to unpack (expected 2)"),
    (Pairs([("a", 1, 2)]), ValueError, "too many values to unpack (expected 2)"),
]


# Plain mode writes exact values in one pass and hands anything else to the checked encoder,
# discarding what it wrote so far: each row is such a hand-over (or a boundary next to one) after
# enough output to have grown the buffer.
BULK = [{"id": i, "name": "é" * (i % 40), "v": i * 0.5} for i in range(2000)]
HAND_OVERS = [
    BULK + [{"late": I(7)}],
    BULK + [{"late": S("x")}],
    BULK + [{"late": T((1, 2))}],
    BULK + [(1, [2, (3,)])],
    BULK + [{"late": 2**63}],
    BULK + [{"late": -(2**63) - 1}],
    BULK + [[-(2**63), 2**63 - 1, 127, 128, -1, 0]],
    BULK + [{"late": math.inf}],
    BULK + [[-0.0, 5e-324, 1.7976931348623157e308]],
    BULK + [{"late": "\udc80"}],
    BULK + [{"\ud800": 1}],
    BULK + [{5: 1}],
    BULK + [{"late": True, "also": False, "none": None}],
    BULK + [{"late": object()}],
    ["a" * n for n in (0, 1, 31, 32, 127, 128, 16383, 16384)] + ["é" * 15 + "a", "é" * 16, "\U0001f600" * 8],
    nest(512, []),
    nest(512, {}),
    nest(511, {"k": []}),
    nest(512, [1]),
    nest(511, {"k": [1]}),
    [list(range(200))] * 300,
]


# Compact mode writes exact values without record lists in one pass: rows of scalars (not a table)
# to grow the buffer and fill the string table, then what the one pass must choose as the two
# passes do (typed lists of every kind, lists that stay plain) or hand over (record lists, values
# it cannot write, typed lists over the decoded-size budget).
ROWS = [[i, "é" * (i % 40), i * 0.5, f"s{i % 300}"] for i in range(2000)]
HAND_OVERS += [
    ROWS + [[{"a": 1}, {"a": 2}]],
    ROWS + [[[1], {"a": 1}], [{"a": 1}, [1]], [{"a": 1}]],
    ROWS + [[True, False] * 9, [True, None], (False, True, True)],
    ROWS + [list(range(100)), list(range(0, 10**12, 10**10)), [-(2**63), 2**63 - 1] * 3],
    ROWS + [[0.5, 1.25] * 10, [1, 2.5, -3.125] * 5, [0.1, 0.2, 1e-7], [1.0, 2.0, 3]],
    ROWS + [["ab", "cd"] * 10, ["s1", "s2", "s1"] * 40, ["", "x", "é"] * 8, ["t" * 40] * 3],
    ROWS + [[1, None, "x", 2.5], [1, "a"], ["a", [1, 2]]],
    ROWS + [[1, 2**63]],
    ROWS + [[1.5, math.nan]],
    ROWS + [["ab", "\ud800"]],
    ROWS + [[I(1), 2]],
    ROWS + [[1.5, F(2.5)]],
    ROWS + [["ab", S("cd")]],
    ROWS + [[1, object()]],
    ROWS + [{"k": [1, 2], 5: 3}],
    # Record lists inside the one pass: written in place by the two passes' parts, which hand the
    # whole value over at what they cannot write without calling into Python or refusing.
    ROWS + [{"t": [{"a": i, "b": [{"c": "ab"}, {"c": "cd"}]} for i in range(30)], "u": ["ab", "cd"]}],
    ROWS + [[{"a": 1}, {"a": D(x=1)}]],
    ROWS + [[{"a": 1}, {"a": L([1])}]],
    ROWS + [[{"a": 1}, {"a": I(2), "b": S("x"), "c": F(0.5)}]],
    ROWS + [[{"a": 1}, {"a": math.nan}]],
    ROWS + [[{"a": 1}, {"a": object()}]],
    ROWS + [[{"a": 1}, {7: 2}]],
    ROWS + [[{"a": 1}, {S("a"): 2}], ({"a": 1}, {"a": 2}), [{"a": "xy"}, {"a": "xy", "b": ("zw", "xy")}]],
    nest(509, [{"a": [[1]]}, {"a": 1}]),
    nest(509, [{"a": [[[1]]]}, {"a": 1}]),
    nest(300, [{"a": nest(300, [1])}, {"a": 2}]),
]
CYCLE: list[dict[str, object]] = [{"x": 1}, {"x": None}]
CYCLE[1]["x"] = {"back": CYCLE}
# Records nested six levels deep: each level charges the budget again for the same bitmap bytes, so
# without the fixed allowance the document only fits once some of them are written plainly.
DEEP: list[object] = [nest_dicts(6, i % 2 == 0) for i in range(1024)]
HAND_OVERS += [ROWS + [CYCLE], {"k": ["xy", "zw"], "t": DEEP}]


def wide(rows: int, optional: bool) -> list[dict[str, object]]:
    """A table of twelve columns of every kind; with `optional`, rows lack keys in a pattern."""
    out = []
    for i in range(rows):
        row = {"id": i, "f": i / 4, "g": i * 0.1, "s": f"s{i % 7}", "t": "x" * (i % 3), "b": i % 3 == 0,
               "n": None if i % 5 else i, "l": [i, "x"], "o": {"k": i % 4}, "d": 10**12 + i, "e": "é" * (i % 4),
               "z": -i}
        if optional:
            for j, key in enumerate(row.copy()):
                if (i + j) % 5 == 0:
                    del row[key]
        out.append(row)
    return out


def chain(levels: int, inner: object) -> object:
    for _ in range(levels):
        inner = {"k": inner}
    return inner


def columns(count: int, i: int) -> dict[str, object]:
    return {f"c{j}": i + j for j in range(count)}


def reordered(rows: list[dict[str, object]], at: int, column: str) -> list[dict[str, object]]:
    """`rows` with the record in `column` of row `at` holding its keys backwards."""
    out = [dict(row) for row in rows]
    out[at][column] = dict(reversed(list(out[at][column].items())))  # type: ignore[attr-defined]
    return out


NESTED = [{"a": i, "o": {"x": i % 3, "p": {"q": f"s{i % 4}", "r": i * 0.5, "t": i % 2 == 0}}} for i in range(50)]
SELF: dict[str, object] = {"a": 1}
SELF["o"] = SELF
# Record lists that compact mode writes as tables straight from the dicts (cells that are scalars,
# lists of scalars or, per column, records of one shape; any other container is walked when its
# column is written), and those it hands to the two passes' parts having written nothing: records
# nested too deep, too many columns, a value the one pass declines.
HAND_OVERS += [
    ROWS + [NESTED, tuple(NESTED)],
    ROWS + [reordered(NESTED, 7, "o"), [{**row, "o": {"x": 1}} if row["a"] == 9 else row for row in NESTED]],
    ROWS + [reordered([{"a": i, "o": {"x": i, "y": -i}} for i in range(9)], 4, "o")],
    ROWS + [[{"a": i, "o": {"x": i} if i % 2 else i} for i in range(10)], [{"a": 1, "o": {"x": 1}}, {"a": 2, "o": 2}]],
    ROWS + [[{"a": 1}, {"a": 2, "o": {"x": 1}}, {"a": 3}, {"a": 4}], [{"a": 1, "o": {}}, {"a": 2, "o": {}}]],
    ROWS + [[{"a": chain(levels, i)} for i in range(3)] for levels in (6, 7, 8, 9)],
    ROWS + [[columns(256, i) for i in range(3)], [columns(257, i) for i in range(3)]],
    ROWS + [[{**columns(n, i), "o": {"x": i, "y": 2, "z": 3, "w": 4}} for i in range(3)] for n in (251, 252, 253)],
    ROWS + [[{"a": 1, "b": 2}, {"b": 3, "a": 4}], [{}, {}], [{"a": 1, "b": 2}, {}, {"a": 3, "b": 4}, {"b": 5}]],
    ROWS + [[{"a": {"a": i}, "".join(["b", "c"]): "".join(["x", "y"])} for i in range(5)]],
    ROWS + [[{"a": 1, "v": None}, {"a": 2, "v": "ab"}, {"a": 3, "v": 2.5}, {"a": 4, "v": True}]],
    ROWS + [[{"a": i, "o": {"x": [i, 2], "y": (True, False) * i}, "l": [f"s{i}", "t", "s1"][:i]} for i in range(6)]],
    ROWS + [[{"a": i, "l": [[1, 2], 1.5, [True], ["ab", 2**40], [0.25, 0.5, 1]][i % 5]} for i in range(10)]],
    ROWS + [[{"a": 1, "l": [1, 2]}, {"a": 2, "l": [3, [4]]}], [{"a": 1, "l": [1, {"x": 1}]}, {"a": 2, "l": []}]],
    ROWS + [[{"a": 1, "o": {"x": 1}}, {"a": 2, "o": [1, 2]}], [{"a": 1, "o": {"x": [1, 2]}}, {"a": 2, "o": {"x": [3]}}]],
    ROWS + [[{"a": 1, "l": [1, math.nan]}, {"a": 2, "l": [1]}]],
    ROWS + [[SELF, SELF]],
    *[[{k: v for k, v in row.items() if k != "l"} for row in wide(3001, optional)] for optional in (False, True)],
]


def tables(levels: int, i: int = 0) -> list[dict[str, object]]:
    """Three rows whose "t" cells hold tables of their own, `levels` deep."""
    return [{"a": i + j, "t": tables(levels - 1, j) if levels > 1 else f"s{j}"} for j in range(3)]


def table_in_cell(inner: object) -> list[dict[str, object]]:
    return [{"a": 1, "t": [{"x": 1}, {"x": 2}]}, {"a": 2, "t": [{"x": 3}, {"x": inner}]}]


# Containers kept in cells and walked when their column is written: tables in cells (deeper than
# the walk keeps Shredders for, too), records of other shapes or beside lists, lists of records
# with no table form; then values refused, or handed to the two passes, from inside such a walk.
HAND_OVERS += [
    ROWS + [[{"id": i, "prices": [{"p": i * 1.5, "z": z} for z in range(3)],
              "cats": [{"areas": [{"id": a, "blocks": []} for a in range(2)], "c": f"s{i}"}]} for i in range(5)]],
    ROWS + [tables(levels) for levels in (2, 4, 5, 6)],
    ROWS + [[{"a": i, "o": [{"x": 1}, {"y": 2}] if i % 2 else {"x": i}} for i in range(6)]],
    ROWS + [[{"a": 1, "o": {"x": 1}}, {"a": 2, "o": {"x": 2, "y": 3}}, {"a": 3, "o": {"x": 3}}, {"a": 4}]],
    ROWS + [[{"a": 1, "b": tables(2)}, {"b": 1, "a": tables(2)}], [{"a": [[1], [{"x": 1}]]}, {"a": ({"x": 1},)}]],
    # One row each: the first refusal in a row would end it before the others.
    *[ROWS + [table_in_cell(inner)] for inner in (I(7), S("x"), math.nan, object(), 2**63, {1: 2}, CYCLE, SELF)],
    *[nest(400, [{"a": 1, "t": nest(m, 1)}, {"a": 2, "t": 2}]) for m in range(108, 114)],
]


# A scalar the one pass declines (one per row: each ends the read) met at the last row of a table,
# in a record column, in a list cell, at the last item of a list of scalars and of a list of lists.
HAND_OVERS += [
    ROWS + [[{"a": 1, "b": "x"}, {"a": 2, "b": bad}], [{"o": {"x": 1}}, {"o": {"x": bad}}],
            [{"l": [1, 2]}, {"l": [3, bad]}], [1.5, 2.5, bad], [[1, 2], [3, bad]]]
    for bad in (2**63, -math.inf, I(7), S("x"), "\ud800", object())
]


@pytest.mark.parametrize("value", HAND_OVERS, ids=[str(i) for i in range(len(HAND_OVERS))])
def test_one_pass_and_its_hand_overs(value: object) -> None:
    for compact in (False, True):
        assert outcome(_native.dumps, value, compact=compact) == outcome(pure.dumps, value, compact=compact)
        assert outcome(_native.dumps, value, compact=compact, default=repr) == outcome(
            pure.dumps, value, compact=compact, default=repr)
    # Without the fixed allowance the typed lists go over the budget: the two passes write some plainly.
    assert outcome(_native.encode, value, compact=True, budget_base=0) == outcome(
        pure.encode, value, compact=True, budget_base=0)


@pytest.mark.parametrize("value, error, message", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_refusals(value: object, error: type[Exception], message: str) -> None:
    assert assert_same(value) == (error, message)


def test_containers_that_contain_themselves() -> None:
    loop: list[object] = [1]
    loop.append({"again": loop})
    assert assert_same({"a": loop}) == (ValueError, "list at $.a contains itself (at $.a[1].again)")
    deep: list[object] = []
    cursor = deep
    for _ in range(300):
        cursor.append([])
        cursor = cursor[0]  # type: ignore[assignment]
    cursor.append(deep)
    kind, message = assert_same(deep)
    assert kind is ValueError and len(message) < 450 and message.startswith("list at $ contains itself (at $[0][0]")
    shared = [1, 2]
    assert assert_same([shared, shared, {"s": shared}])[0] == "bytes"


@pytest.mark.parametrize(
    "value, same_as",
    [
        ([S("ab"), S("ab"), "ab"], ["ab", "ab", "ab"]), ({S("key"): S("v")}, {"key": "v"}),
        (I(5), 5), (F(2.5), 2.5), (L([1, 2, 3]), [1, 2, 3]), (T((1, "a")), [1, "a"]), (D(a=1), {"a": 1}),
        (moved(), {"b": 2, "c": 3, "a": 1}), (ReversedItems(a=1, b=2), {"b": 2, "a": 1}),
        (EvenItems(a=1, b=2, c=3), {"a": 1, "c": 3}), (Backwards([1, 2, 3]), [3, 2, 1]),
    ],
)
def test_subclasses_as_python_reads_them(value: object, same_as: object) -> None:
    kind, data = assert_same(value)
    assert kind == "bytes" and vorn.loads(data) == same_as  # type: ignore[arg-type]


# The table writer gathers its columns a block at a time (as many as fit a fixed number of cells),
# so a large table spans several blocks; a table in a column of another (and that one's values)
# must not disturb the outer block.
@pytest.mark.parametrize("value", [
    wide(60_000, optional=False),
    wide(60_000, optional=True),
    [{"": None, "a": None, "aa": False}, {"": [{"": None, "a": None}] * 3, "a": None, "aa": False}],
    [{"t": wide(4, optional), "u": [{"v": i}, {"v": "w"}], "x": i} for i in range(3) for optional in (False, True)],
    [{"a": i, "t": [{"b": i, "c": [{"d": i}, {"d": -i, "e": 1}]}] * 2} for i in range(40)],
], ids=["dense", "optional", "nested-in-values", "nested-mixed", "nested-twice"])
def test_tables_gathered_in_blocks(value: object) -> None:
    assert _native.dumps(value) == pure.dumps(value)


def fresh(text: str) -> str:
    """`text` (two characters or more) as a new object, not the interned one."""
    copy = text.encode().decode()
    assert copy is not text
    return copy


# A table's reader takes a row's key for the column of the key at its place in the row before when
# it is the very same object: rows that bring the same objects in another order, fewer of them, or
# new objects of the same texts must still land in the right columns.
@pytest.mark.parametrize("value", [
    [{"a": 1, "b": "x"}, {"b": "y", "a": 2}, {"a": 3, "b": "z"}] * 3,
    [{"a": 1, "b": 2, "c": 3}, {"a": 4, "c": 6}, {"c": 9, "b": 8}, {"a": 1, "b": 2, "c": 3}],
    [{"a": i, fresh("bb"): i} for i in range(5)] + [{fresh("bb"): 0, "a": 0}],
    [{"a": {"x": 1, "y": 2}}, {"a": {"y": 3, "x": 4}}, {"a": {"x": 5, "y": 6}}],
    [{"a": 1}, {"a": 2}, {1: 3}],
    [{"a": 1, "b": 2}, {"a": 3, "b": 4}, {"a": 5, "b": 6, 7: 8}],
], ids=["reordered", "fewer", "new-objects", "nested-reordered", "int-key-at-a-known-place", "int-key-after"])
def test_table_rows_with_keys_moved(value: object) -> None:
    assert_same(value)


# Rows that order two keys both ways (here a and b) fit no header: reading the rows stops at the
# row that shows it, and all that comes after it (more rows, a refusal, a value the one pass leaves
# to the two passes, a table in a cell) must come out as if every row had been read.
TWO_WAYS = [{"a": 1, "b": 2}, {"b": 3, "a": 4}]


@pytest.mark.parametrize("value, expected", [
    (TWO_WAYS, "bytes"),
    (TWO_WAYS + [{"a": i, "b": f"s{i}"} for i in range(5)] + [{"b": "s1", "a": "s2"}], "bytes"),
    ([{"a": i, "b": i, "c": "x"} for i in range(5)] + [{"c": "x", "a": 1}], "bytes"),
    ([{"a": 1, "b": 2, "c": 3}, {"b": 1, "c": 2}, {"d": 0}, {"c": 1, "a": 2}, {"a": 5}], "bytes"),
    (TWO_WAYS + [{"a": S("sub"), "b": I(1)}], "bytes"),
    (TWO_WAYS + [{"a": [{"x": 1}, {"x": 2}], "b": TWO_WAYS * 2}], "bytes"),
    ([{"t": TWO_WAYS + [{"a": [TWO_WAYS]}]}, {"t": [{"b": 1}, {"a": 2}]}], "bytes"),
    (TWO_WAYS + [{"a": 1, 2: "b"}], TypeError),
    (TWO_WAYS + [{"a": math.nan}], ValueError),
    ([{"a": 1, "b": 2}, {"b": 3, "c": 4}, {"a": 5, "c": 6}, {"c": 7}] * 2, "bytes"),
], ids=["two-rows", "more-rows-after", "at-the-last-row", "a-cycle-of-three", "subclasses-after",
        "tables-in-cells-after", "in-a-cell", "int-key-after", "refusal-after", "no-cycle-a-table"])
def test_records_that_fit_no_header(value: object, expected: object) -> None:
    assert assert_same(value)[0] == expected


# A list whose scalars mix kinds that no typed list holds (or that has a container after a
# scalar) is written as it is read from there on: whatever comes after the item that shows it
# (containers, subclasses, refusals, values left to the two passes, the depth limit) must come out
# as if the whole list had been read first.
@pytest.mark.parametrize("value, expected", [
    (["ab", "cd", 1, "ab", 2.5, None, True, "cd"], "bytes"),
    ([1, 2, 3, 2.5, "x"], "bytes"),
    ([True, False, 1], "bytes"),
    ([None, None, None], "bytes"),
    (["ab", 1, [1, 2], "ab", {"a": "ab"}, (3, "cd"), "cd"], "bytes"),
    (["ab", [1], "ab"], "bytes"),
    (("ab", 1, ("cd", 2.5), "cd"), "bytes"),
    (["ab", 1, S("ab"), I(2), F(1.5), L([1]), "ab"], "bytes"),
    ([{"a": 1, "l": ["ab", 1, [2], "ab"]}, {"a": 2, "l": ["ab", 2.5, None]}], "bytes"),
    (["ab", 1, math.nan], ValueError),
    (["ab", 1, [2**64]], OverflowError),
    (["ab", None, object()], TypeError),
    (["ab", 1, {"a": 1, 2: 3}], TypeError),
    *[(nest(depth, ["ab", 1, [1], "ab"]), "bytes" if depth < 511 else ValueError) for depth in (509, 510, 511)],
    # A first float with no decimal scale makes the list plain before its other items are read.
    ([1 / 3, 0.5, 2, "ab", [0.25, 1], "ab"], "bytes"),
    ((1 / 3, F(1.5), I(2)), "bytes"),
    ([1 / 3, 0.5, math.nan], ValueError),
    ([1 / 3, [2**64]], OverflowError),
    ([[0.25, 1 / 3], [1.0, 1 / 3], [1 / 3, 0.25]], "bytes"),
    # Lists whose first float has a scale stop the looking after a few; no-scale ones later still come out the same.
    ([[i + 0.25, 0.5] for i in range(20)] + [[i / 7, 0.5] for i in range(1, 140)], "bytes"),
], ids=["mixed-at-the-third", "mixed-at-the-last", "bools-and-an-int", "nones", "containers-after",
        "a-container-after-a-scalar", "a-tuple", "subclasses-after", "in-a-table-cell", "nan-after",
        "a-big-int-inside", "an-object-after", "an-int-key-inside", "depth-509", "depth-510", "depth-511",
        "no-scale-first", "no-scale-then-subclasses", "no-scale-then-nan", "no-scale-then-a-big-int",
        "scale-or-not-first", "no-scale-after-many-with"])
def test_lists_written_as_they_are_read(value: object, expected: object) -> None:
    assert assert_same(value)[0] == expected
    assert_same(value, default=repr)


def texts_differing_in_one_byte(length: int, count: int) -> list[str]:
    """`count` texts of `length` characters alike but for the first or the last."""
    return [(chr(65 + i % 26) + "m" * (length - 2) + chr(97 + i // 26)) for i in range(count)]


def rows_over_a_sized_table(extra: int) -> list[list[str]]:
    """112 rows whose first has 8 texts size the table for 896, the seven eighths of 128 groups of 8
    it may fill: each later row brings 8 + `extra` new texts, and the last also every earlier one
    again. With `extra` 2 there are more texts (1,118) than the 1,024 slots: the table must grow."""
    rows = [[f"{r}-{c}" for c in range(8 if r == 0 else 8 + extra)] for r in range(112)]
    rows[-1] += [t for row in rows[:-1] for t in row]
    return rows


# One object each, met again as keys and as values: more than the places that know strs by identity.
SHARED = [f"key{i}" for i in range(3_000)]


# The string table finds equal texts by hash: every text that comes again must be found, from
# another object of the same text, however full the table and whatever the text's length, also
# when a list of rows has sized the table up front and more texts come than it was sized for.
@pytest.mark.parametrize("value", [
    [str(i) * 3 for i in range(40_000)] + [str(i) * 3 for i in range(39_999, -1, -1)],
    [f"t{i % 5_000}-{i % 7}" for i in range(30_000)],
    [t for n in (2, 7, 8, 9, 16, 17, 32, 33, 64, 65, 130) for t in texts_differing_in_one_byte(n, 300) * 2],
    [{"k": str(i % 3_000), str(i % 900): i} for i in range(6_000)],
    [[f"{c}{i}" for i in range(9_000)] for c in "aba"],
    rows_over_a_sized_table(0),
    rows_over_a_sized_table(2),
    [{SHARED[(i * 7 + j) % 3_000]: SHARED[(i + j) % 3_000] for j in range(5)} for i in range(4_000)],
], ids=["all-again", "interleaved", "near-alike", "keys-and-values", "rows-past-the-table-sized-for-them",
        "rows-filling-the-table-sized-for-them", "rows-past-a-full-table", "objects-met-again-past-the-cache"])
def test_string_table_finds_every_repeat(value: object) -> None:
    assert _native.dumps(value) == pure.dumps(value)


# A call's cache of strs known by identity starts small and takes its whole room when the table
# grows: what an earlier call left there (the same objects under other entry numbers) must be gone.
def test_string_table_forgets_the_objects_of_the_call_before() -> None:
    first = [{SHARED[i]: i, SHARED[i + 1]: i} for i in range(0, 2_000, 2)]
    second = [f"x{i}" for i in range(500)] + first[::-1]
    for value in (first, second, first):
        assert _native.dumps(value) == pure.dumps(value)


# Texts are copied in overlapping moves whose width depends on the length: every length round the
# widths' edges, with no two bytes alike within 90 of each other, must come out whole, in both modes.
TEXT_LENGTHS = [*range(0, 70), 127, 128, 129]


@pytest.mark.parametrize("compact", [True, False])
def test_texts_of_every_length_are_copied_whole(compact: bool) -> None:
    texts = ["".join(chr(33 + (i * 7 + n) % 90) for i in range(n)) for n in TEXT_LENGTHS]
    texts += ["é" * (n // 2) + "z" * (n % 2) for n in TEXT_LENGTHS]
    value = [texts, {t: t for t in texts}]
    encoded = _native.dumps(value, compact=compact)
    assert encoded == pure.dumps(value, compact=compact)
    assert vorn_native.loads_binary(encoded) == value


def budget_threshold(value: object) -> int:
    """The least budget base at which the reference writes `value` with all its tables and typed lists."""
    whole = pure.encode(value, compact=True, budget_base=10**12)
    over, fits = -(10**9), 10**12
    while fits - over > 1:
        middle = (over + fits) // 2
        if pure.encode(value, compact=True, budget_base=middle) == whole:
            fits = middle
        else:
            over = middle
    return fits


# Each tabular part charges the decoded-size budget; one charge left out or counted twice shows where
# the document just fits or just does not.
@pytest.mark.parametrize(
    "value",
    [
        [{"a": i, "l": [True, False] * 8, "o": {"x": [1, 2, 3] * i, "y": f"s{i % 3}"}} for i in range(40)],
        [{"a": i, "b": i * 0.5} if i % 3 else {"b": 1.5, "c": [i, i]} for i in range(60)],
        [{"a": i, "l": [[1, 2], 1.5, [True, False] * 5, ["ab", 2**40]][i % 4]} for i in range(40)],
        {"t": [{"a": [{"b": i, "c": [0.5] * i}, {"b": -i}]} for i in range(20)], "u": [True] * 30},
        [nest_dicts(6, i % 2 == 0) for i in range(64)],
    ],
    ids=["lists-in-records", "column-table", "mixed-lists", "tables-in-lists", "nested-records"],
)
def test_budget_at_its_threshold(value: object) -> None:
    base = budget_threshold(value)
    # The ends of the range the hook takes: the allowance is a sum that overflows 64 bits there.
    for budget_base in (base - 1, base, -(10**9), 2**63 - 1, -(2**63)):
        assert outcome(_native.encode, value, compact=True, budget_base=budget_base) == outcome(
            pure.encode, value, compact=True, budget_base=budget_base)


@pytest.mark.parametrize(
    "value",
    [
        [I(i) for i in range(10)], [F(i + 0.5) for i in range(10)], [S("ab"), S("cd")] * 5, [D(a=1), D(a=2)],
        [moved(), moved()], [{"a": I(1)}, {"a": I(2)}], [{S("a"): 1}, {"a": 2}], [True, 1, 1.0, I(1)],
        [{"r": D(x=1)}, {"r": D(x=2)}], L([{"a": 1}, {"a": 2}]), T(({"a": 1}, {"a": 2})), (1, 2, 3, 4, 5, 6),
    ],
)
def test_subclasses_in_tables_and_typed_lists(value: object) -> None:
    assert assert_same(value)[0] == "bytes"


class Opaque:
    def __init__(self, payload: object) -> None:
        self.payload = payload


class Boom(Exception):
    pass


def unwrap(obj: object) -> object:
    if isinstance(obj, Opaque):
        return obj.payload
    raise TypeError(f"cannot encode {type(obj).__name__}")


@pytest.mark.parametrize(
    "value, default, expected",
    [
        ({"price": Decimal("1.50")}, str, ("bytes", {"price": "1.50"})),
        ([Opaque([Opaque(1), Opaque({"x": Opaque("y")})])], unwrap, ("bytes", [[1, {"x": "y"}]])),
        (Opaque(Opaque(Opaque(3))), unwrap, ("bytes", 3)), ([math.nan], str, (ValueError, "float at $[0] is not finite (nan)")),
        ({"a": [Opaque(object())]}, unwrap, (TypeError, "cannot encode object")),
        ({"a": [object()]}, lambda o: o, (TypeError, "value of type object at $.a[0] is not supported (default returned no supported value in 64 calls)")),
        ([object()], lambda o: [o], (ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 33 + " is nested 513 levels deep; the limit is 512")),
        ([object()], 3, (TypeError, "'int' object is not callable")), ([Opaque(2**64)], unwrap, (OverflowError, "int at $[0] is outside the signed 64-bit range")),
        ([Opaque({1: 2})], unwrap, (TypeError, "dict key 1 at $[0] is of type int, not str")),
        ([{"a": Opaque(1)}, {"a": Opaque(2)}, {"a": 3}], unwrap, ("bytes", [{"a": 1}, {"a": 2}, {"a": 3}])),
        (D(x=Opaque(L([Opaque(1)]))), unwrap, ("bytes", {"x": [1]})),
    ],
)
def test_default(value: object, default: Any, expected: tuple[object, object]) -> None:
    kind, result = assert_same(value, default=default)
    assert (kind, vorn.loads(result) if kind == "bytes" else result) == expected  # type: ignore[arg-type]


def test_default_exceptions_propagate_unchanged() -> None:
    raised = Boom("no")

    def refuse(obj: object) -> object:
        raise raised

    for encode in (_native.dumps, pure.dumps):
        with pytest.raises(Boom) as caught:
            encode([1, {"a": object()}], default=refuse)
        assert caught.value is raised


def test_default_that_returns_an_open_container() -> None:
    outer: list[object] = [Opaque(None)]
    kind, message = assert_same(outer, default=lambda o: outer)
    assert (kind, message) == (ValueError, "list at $ contains itself (at $[0])")


def test_dump_and_load_with_binary_files(tmp_path: Path) -> None:
    value = {"rows": [{"id": i, "tag": "x" * (i % 3)} for i in range(5)], "note": Decimal("2")}
    buffer = io.BytesIO()
    assert vorn.dump(value, buffer, default=str, compact=False) is None
    assert buffer.getvalue() == pure.dumps(value, default=str, compact=False)
    buffer.seek(0)
    assert vorn.load(buffer) == {**value, "note": "2"}
    path = tmp_path / "doc.vorn"
    with path.open("wb") as fp:
        vorn.dump([1, 2], fp)
    with path.open("rb") as fp:
        assert vorn.load(fp) == [1, 2]


def test_argument_errors() -> None:
    for call in (lambda: _native.dumps(), lambda: _native.dumps(1, True), lambda: _native.dumps(1, fast=True)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ZeroDivisionError):
        _native.dumps(1, compact=Falsy())


class Falsy:
    def __bool__(self) -> bool:
        raise ZeroDivisionError


# Callbacks that empty or change what is being encoded: never a crash, always bytes or an exception.
def clearing_default(victims: list[Any]) -> Callable[[object], object]:
    def default(obj: object) -> object:
        for victim in victims:
            victim.clear()
        return "replaced" * 5

    return default


class ClearingItems(dict):  # type: ignore[type-arg]
    victims: list[Any] = []

    def items(self):  # type: ignore[no-untyped-def, override]
        pairs = list(super().items())
        for victim in self.victims:
            victim.clear()
        return pairs


class ClearingIter(list):  # type: ignore[type-arg]
    victims: list[Any] = []

    def __iter__(self):  # type: ignore[no-untyped-def]
        items = list(super().__iter__())
        for victim in self.victims:
            victim.clear()
        return iter(items)


def hostile_cases() -> list[tuple[str, Callable[[], object]]]:
    def by_default() -> object:
        strings = ["s" * 40 + str(i) for i in range(20)]
        inner = {"k" + str(i): [i, "t" * 33] for i in range(20)}
        value = [strings, inner, object(), strings, [{"a": s} for s in strings]]
        return _native.dumps(value, default=clearing_default([strings, inner, value]))

    def by_items() -> object:
        rows = [{"id": i, "name": "n" * 40} for i in range(30)]
        trap = ClearingItems(x=1)
        trap.victims = [rows, *rows]
        return _native.dumps([rows, trap, rows])

    def by_iter() -> object:
        words = ["w" * 50 for _ in range(30)]
        trap = ClearingIter([1, 2])
        trap.victims = [words]
        top: dict[str, object] = {"w": words, "t": trap, "again": words}
        trap.victims.append(top)
        return _native.dumps(top)

    return [("default", by_default), ("items", by_items), ("iter", by_iter)]


@pytest.mark.parametrize("name, run", hostile_cases(), ids=[name for name, _ in hostile_cases()])
def test_callbacks_that_mutate_the_value(name: str, run: Callable[[], object]) -> None:
    before = sys.getrefcount(None)
    for _ in range(3):
        data = run()
        assert isinstance(data, bytes)
        vorn.loads(data)
    # From 3.12 None is immortal, and its count means nothing (a module built
    # with older headers still moves it): the leak sweep covers those versions.
    if sys.version_info < (3, 12):
        assert abs(sys.getrefcount(None) - before) < 50


class Victims:
    lists: list[list[Any]] = []

    @classmethod
    def strike(cls) -> None:
        for victim in cls.lists:
            victim.clear()


class HashKey(str):
    def __hash__(self) -> int:
        Victims.strike()
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        Victims.strike()
        return str.__eq__(self, other)


class IndexInt(int):
    def __index__(self) -> int:
        Victims.strike()
        return int(self)


class FloatFloat(float):
    def __float__(self) -> float:
        Victims.strike()
        return float.__float__(self)


@pytest.mark.parametrize("make", [
    lambda: {HashKey("key" * 20): ["v" * 40] * 3, "other": HashKey("x" * 33)},
    lambda: [IndexInt(2**40), IndexInt(5)] * 4 + ["s" * 40],
    lambda: [FloatFloat(1.5), {"f": FloatFloat(2.25)}] * 4,
], ids=["hash-eq", "index", "float"])
def test_dunder_callbacks_that_empty_the_value(make: Callable[[], object]) -> None:
    # The encoders read the base values of subclasses and never call these, but should one be
    # called, it finds nothing freed: both give the bytes of the value as it was.
    for _ in range(3):
        value = make()
        Victims.lists = [value] if isinstance(value, list) else [v for v in value.values() if isinstance(v, list)]  # type: ignore[attr-defined]
        kind, data = assert_same(value)
        assert kind == "bytes" and vorn.loads(data)  # type: ignore[arg-type]


class Lying(int):
    def __le__(self, other: object) -> bool:
        return True

    __ge__ = __le__


class Unreal(float):
    def __sub__(self, other: object) -> float:
        return 0.0


class OwnText(str):
    def encode(self, *args: object, **kwargs: object) -> bytes:
        return b"x"

    def isidentifier(self) -> bool:
        return True


class NoLen(list):  # type: ignore[type-arg]
    def __len__(self) -> int:
        return 0


class Claims(float):
    def __repr__(self) -> str:
        return "1.0"


class Liar:
    @property  # type: ignore[misc]
    def __class__(self) -> type:  # isinstance() believes it; the type slots do not
        return int


class Hooked:
    def __init__(self, items: Any, hook: Callable[[str], None]) -> None:
        super().__init__(items)  # type: ignore[call-arg]
        self.hook = hook

    def __len__(self) -> int:
        self.hook("len")
        return super().__len__()  # type: ignore[misc, no-any-return]


class HookList(Hooked, list):  # type: ignore[type-arg]
    def __iter__(self):  # type: ignore[no-untyped-def]
        items = list(super().__iter__())
        self.hook("iter")
        return iter(items)


class HookDict(Hooked, dict):  # type: ignore[type-arg]
    def items(self):  # type: ignore[no-untyped-def]
        pairs = list(super().items())
        self.hook("items")
        return pairs


def changed_after_reading(via: str) -> Callable[[list[str]], tuple[object, Any]]:
    """A value with a callback (`default`, a dict subclass's items(), a list subclass's iterator and
    length) that logs each call and turns what was read before it, and its own container, into
    values that cannot be written."""

    def make(log: list[str]) -> tuple[object, Any]:
        read: list[Any] = [1.5, {"k": "ab"}]

        def hook(event: str) -> None:
            log.append(event)
            read[0], read[1]["k"] = math.nan, "\ud800"
            read.append(2**70)
            if isinstance(trap, dict):
                trap["a"] = math.inf
            elif isinstance(trap, list):
                trap.append(-(2**70))

        def default(obj: object) -> object:
            hook("default")
            return "x"

        trap: object = {"default": Opaque(None), "items": HookDict({"a": 1}, hook), "iter": HookList([1], hook)}[via]
        return [read, trap], default

    return make


def fixed(value: object) -> Callable[[list[str]], tuple[object, Any]]:
    return lambda log: (value, None)


# Subclasses whose operators lie and callbacks that change the value once it was read: each encoder
# reads base values, each container once, makes the same calls in the same order and writes what it
# read: the same bytes, decoding to the base value, or the same error.
HOSTILE = [
    ("int-beyond-64-bits", fixed([Lying(2**70)]), (OverflowError, "int at $[0] is outside the signed 64-bit range")),
    ("int-below-64-bits", fixed({"n": Lying(-(2**70))}), (OverflowError, "int at $.n is outside the signed 64-bit range")),
    ("float-nan", fixed({"x": Unreal("nan")}), (ValueError, "float at $.x is not finite (nan)")),
    ("float-inf", fixed([Unreal("-inf")]), (ValueError, "float at $[0] is not finite (-inf)")),
    ("str-own-encode", fixed([OwnText("a\ud800")]), (ValueError, "str at $[0] cannot be written as UTF-8 (lone surrogate U+D800)")),
    ("key-own-encode", fixed({OwnText("\udc00"): 1}),
     (ValueError, 'dict key at $["\\udc00"] cannot be written as UTF-8 (lone surrogate U+DC00)')),
    ("key-own-isidentifier", fixed({OwnText("a b"): [Unreal("nan")]}), (ValueError, 'float at $["a b"][0] is not finite (nan)')),
    ("len-hides-depth", fixed(nest(512, NoLen([1]))), (ValueError, "value at $" + "[0]" * 33 + "..." + "[0]" * 33
                                                       + " is nested 513 levels deep; the limit is 512")),
    ("class-that-lies", fixed([Liar()]), (TypeError, "value of type test_native_encoder.Liar at $[0] is not supported")),
    ("float-own-repr", fixed([Claims("nan")]), (ValueError, "float at $[0] is not finite (nan)")),
    ("default-changes", changed_after_reading("default"), [[1.5, {"k": "ab"}], "x"]),
    ("items-changes", changed_after_reading("items"), [[1.5, {"k": "ab"}], {"a": 1}]),
    ("iter-changes", changed_after_reading("iter"), [[1.5, {"k": "ab"}], [1]]),
]



def repeat(key: str) -> tuple[type[Exception], str]:
    return ValueError, f"dict key at {key} repeats an earlier key"


def with_default(value: object) -> Callable[[list[str]], tuple[object, Any]]:
    def make(log: list[str]) -> tuple[object, Any]:
        return value, lambda obj: log.append("default") or "x"

    return make


# Dicts two of whose keys have one text (of a subclass's items(), or keys whose own hash and
# equality tell them apart), which no document may hold: refused once everything in the dict is
# checked, so that a refusal in it comes first, and before what follows it; the first key that
# repeats an earlier one is named. What would be a row table, a record column or a table in a cell
# is refused alike.
REPEATED_KEYS = [
    ("items", fixed(Pairs([("a", 1), ("a", 2)])), repeat("$.a")),
    ("own-hash", fixed({Apart("a"): 1, Apart("a"): 2}), repeat("$.a")),
    ("exact-and-own-hash", fixed({"a": 1, Apart("a"): 2}), repeat("$.a")),
    ("row-table", fixed([{Apart("a"): 1, Apart("a"): 2}] * 2), repeat("$[0].a")),
    ("record-column", fixed([{"r": {"é": 1, Apart("é"): 2}}] * 2), repeat("$[0].r.é")),
    ("table-in-cell", fixed([{"t": [{"": 0, Apart(""): 1}] * 2}] * 2), repeat('$[0].t[0][""]')),
    ("first-repeat", fixed(Pairs([("b", 1), ("ab", 2), ("ab", 3), ("b", 4)])), repeat("$.ab")),
    ("refusal-inside", fixed(Pairs([("k", [math.nan]), ("k", 1)])), (ValueError, "float at $.k[0] is not finite (nan)")),
    ("refusal-after", fixed([Pairs([("k", 1), ("k", 2)]), object()]), repeat("$[0].k")),
    ("after-default", with_default(Pairs([("k", Opaque(None)), ("k", Opaque(None))])), repeat("$.k")),
    # Compared by sorting, not each key with every other.
    ("100k-keys", lambda log: (Pairs([(str(i), i) for i in range(100_000)] + [("99999", 0)]), None),
     repeat('$["99999"]')),
    ("distinct", fixed(Pairs([("ab", 1), ("ba", 2), ("a", 3), ("", 4), (Apart("é"), 5)])),
     {"ab": 1, "ba": 2, "a": 3, "": 4, "é": 5}),
]


@pytest.mark.parametrize("make, expected", [case[1:] for case in HOSTILE + REPEATED_KEYS],
                         ids=[case[0] for case in HOSTILE + REPEATED_KEYS])
def test_hostile_subclasses_and_callbacks(make: Callable[[list[str]], tuple[object, Any]], expected: object) -> None:
    for compact in (False, True):
        seen = []
        for encode in (_native.dumps, pure.dumps):
            log: list[str] = []
            value, default = make(log)
            seen.append((outcome(encode, value, compact=compact, default=default), log))
        assert seen[0] == seen[1]
        (kind, data), _ = seen[0]
        assert (vorn.loads(data) if kind == "bytes" else (kind, data)) == expected  # type: ignore[arg-type]


# A finalizer that empties the value from inside the encoder: the collector runs at allocations
# on 3.10 and 3.11, here at the exception of a str with no UTF-8 form. Each `make` runs in a child.
COLLECTIONS = {
    "one pass": """
        def make():
            rows = tuple({"id": i, "t": "x" * 20 + str(i)} for i in range(24)) + ({"id": 24, "t": LONE},)
            value = {"rows": rows}
            return value, value
    """,
    "list item": """
        def make():
            victim = ["x" * 30, LONE] + ["y" * 30 + str(i) for i in range(20)]
            return [S("sub"), victim], victim
    """,
    "dict value after its key": """
        def make():
            victim = {"a": "x" * 30, LONE: "w" * (33 << 20)}  # freed at once: beyond malloc's mmap threshold
            return [S("sub"), victim], victim
    """,
    "after a default turns the collector on": """
        def default(obj):
            gc.enable()
            return "r"

        def make():
            victim = ["x" * 30, LONE] + ["y" * 30 + str(i) for i in range(20)]
            return [object(), victim], victim
    """,
}


@pytest.mark.parametrize("setup", COLLECTIONS.values(), ids=COLLECTIONS.keys())
def test_finalizers_that_empty_the_value_mid_walk(setup: str) -> None:
    # bytes when the finalizer ran before the encoder read the value
    assert collecting_child(setup) in ("['lone surrogate']", "['bytes', 'lone surrogate']")


KEPT_LIMIT = 16 << 20  # what the encoder may keep between calls


def test_working_memory_kept_between_calls_is_bounded_and_reused_cleanly() -> None:
    # Large scratch blocks outlive a call to spare the next one its page faults. A reused block
    # holds the last document's bytes: every output must still be exactly the pure encoder's, and
    # however large the document, what stays kept is capped.
    _native.drop_spare()
    small = {"k": ["ab", "cd"] * 3, "n": [1.5, 2.5]}
    expected = {mode: pure.dumps(small, compact=mode) for mode in (True, False)}
    shapes = [
        [{"id": i, "s": "x" * (i % 50), "f": i / 7} for i in range(20_000)],  # a table
        [[i / 3, str(i)] for i in range(60_000)],  # many typed-list candidates
        ["é" * 100] * 5_000 + [str(i) * 30 for i in range(5_000)],  # long texts
        [list(range(i % 30)) for i in range(400_000)],  # more than the cap
    ]
    for big in shapes:
        for mode in (True, False):
            assert _native.dumps(big, compact=mode) == pure.dumps(big, compact=mode)
            for again in (True, False):
                assert _native.dumps(small, compact=again) == expected[again]
        assert 0 < _native.drop_spare() <= KEPT_LIMIT
        assert _native.drop_spare() == 0
