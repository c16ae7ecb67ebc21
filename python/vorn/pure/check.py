"""The first pass of `dumps`: refuse what cannot be written, naming where it
sits, and copy what can be into a snapshot that the writer reads.

`check` walks the value once, depth first and in document order, without
recursion, and raises for the first value that cannot be written:

- `TypeError` for a value of an unsupported type or a dict key that is not a str;
- `OverflowError` for an int outside the signed 64-bit range;
- `ValueError` for a float that is NaN or infinite, a str that is not valid
  UTF-8 text (a lone surrogate), a container that contains itself, a value
  nested deeper than the decoder reads (`MAX_DEPTH`), a count beyond the
  format's limit, or a dict two of whose keys have one text.

A dict's keys can repeat a text only when it is read through `items()` (a
subclass) or holds a str subclass key (whose own `__hash__` and `__eq__` may
tell apart two keys of one text); the keys of such a dict are compared once
everything in it has been checked, so that a refusal inside it comes first,
and the first key that repeats an earlier one is named (`$.rows[3].a`).

Every message names the value's place as a path such as `$.rows[3].price`;
a path longer than `PATH_LIMIT` characters keeps its start and end and
elides its middle (`$.a[0][0]...[0].b`).

Subclasses of the supported types are read by their base values, never
through their own operators: an int, float or str subclass as `int.__int__`,
`float.__float__` or `str.__str__` give it, a dict subclass through its
`items()` and a list or tuple subclass through its iterator, each called
once, when the walk reaches it (all items of a container are read before
anything in them is checked). A value of another type that `vorn.pure.rich`
converts (a dataclass, a datetime, bytes, a set, ...) is replaced by what it
gives and checked in its place; a NamedTuple is converted too, not read as a
tuple. With a `default` callable, a value of an unsupported type is replaced
by `default(value)` and checked in its place; a `default` that gives no
supported value in `DEFAULT_CALLS` calls in a row ends in a `TypeError`
(conversions in a row are bounded alike, then the value goes to `default`).
A refusal names a type by its module and qualified name (`numpy.bool`).

The snapshot holds only what was checked: exact lists, dicts with str keys,
str, int, float, bool and None, and for the values that the writer tells
apart from these, `Int`, `Float`, `Str` and `Pairs`. So a callback that
changes the value after its part was checked (an `items()`, an `__iter__`,
a `default`) cannot change what is written.
"""

from __future__ import annotations

import json
from itertools import islice
from typing import Any, Callable, Iterator, NoReturn, Optional

from vorn.pure.rich import NOT_RICH, convert, is_named_tuple, type_name
from vorn.pure.wire import INT_MAX, INT_MIN, MAX_COUNT, MAX_DEPTH

PATH_LIMIT = 200
"""Paths longer than this many characters are shown with their middle elided."""

DEFAULT_CALLS = 64
"""How many times in a row `default` may return an unsupported value for one place."""

_Key = Any  # an int (list index) or a str (dict key)
Default = Optional[Callable[[Any], Any]]


class Int(int):
    """The base value of an int subclass: written as an int, but never part of a column of ints."""


class Float(float):
    """The base value of a float subclass: written as a float, but never part of a column of numbers."""


class Str(str):
    """The base value of a str subclass: written as a str, but never part of a column of strings."""


class Pairs(list):  # type: ignore[type-arg]
    """The (key, value) pairs of a dict subclass: written as an object, never as a table row or
    in a record column."""


def format_path(keys: list[_Key]) -> str:
    """Render dict keys and list indexes as a path: `$`, `$.name`, `$[3]`, `$["a b"]`.

    Beyond `PATH_LIMIT` characters, the parts that fit in half of it at each
    end are kept and the middle becomes `...`."""
    parts = ["$"]
    for key in keys:
        kind = type(key)
        if issubclass(kind, int):
            parts.append("[" + str(key) + "]")
        elif issubclass(kind, str):
            text = str.__str__(key)
            parts.append("." + text if text.isidentifier() else "[" + json.dumps(text) + "]")
        else:
            # Not text: the first key of a dict too deep to open, before its keys are checked.
            parts.append("[" + repr(key) + "]")
    if sum(map(len, parts)) <= PATH_LIMIT:
        return "".join(parts)
    half = PATH_LIMIT // 2
    head, size = 1, len(parts[0])
    while head < len(parts) and size + len(parts[head]) <= half:
        size += len(parts[head])
        head += 1
    tail, size = len(parts), 0
    while tail > head and size + len(parts[tail - 1]) <= half:
        tail -= 1
        size += len(parts[tail])
    return "".join(parts[:head]) + "..." + "".join(parts[tail:])


def _fail(error: type[Exception], what: str, keys: list[_Key], problem: str) -> NoReturn:
    raise error(f"{what} at {format_path(keys)} {problem}")


def _check_text(text: str, keys: list[_Key], what: str = "str") -> None:
    """Refuse text (an exact str) that has no UTF-8 form, or one longer than a document can carry."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError as error:
        bad = text[error.start]
        _fail(ValueError, what, keys, f"cannot be written as UTF-8 (lone surrogate U+{ord(bad):04X})")
    if size > MAX_COUNT:
        _fail(ValueError, what, keys, f"is {size} bytes long; the limit is {MAX_COUNT}")


def _unsupported(value: Any, keys: list[_Key], calls: int) -> NoReturn:
    problem = "is not supported"
    if calls:
        problem += f" (default returned no supported value in {calls} calls)"
    _fail(TypeError, f"value of type {type_name(type(value))}", keys, problem)


def _items(iterable: Any) -> list[Any]:
    """The items of `iterable`, read through its iterator alone (`list()` would first size the list
    by the iterable's own account of its length, which a subclass's `__len__` makes up)."""
    return [item for item in iterable]


def _distinct(pairs: list[tuple[str, Any]], keys: list[_Key]) -> list[tuple[str, Any]]:
    """Refuse pairs (keys that are exact str) two of whose keys have one text, naming the first
    key that repeats an earlier one."""
    seen: set[str] = set()
    for key, _ in pairs:
        if key in seen:
            _fail(ValueError, "dict key", [*keys, key], "repeats an earlier key")
        seen.add(key)
    return pairs


def _pair(item: Any) -> tuple[Any, Any]:
    """An item of a dict subclass's items() as a (key, value) tuple, unpacked as Python unpacks it:
    through its iterator, asked for a third value and no more."""
    pair = tuple(islice(item, 3))
    if len(pair) != 2:
        if len(pair) < 2:
            raise ValueError(f"not enough values to unpack (expected 2, got {len(pair)})")
        raise ValueError("too many values to unpack (expected 2)")
    return pair


def _key(key: Any, keys: list[_Key]) -> str:
    """The text of a dict key that is not an exact ASCII str, or its refusal."""
    if not issubclass(type(key), str):
        _fail(TypeError, f"dict key {key!r}", keys, f"is of type {type_name(type(key))}, not str")
    text = str.__str__(key)
    _check_text(text, [*keys, text], "dict key")
    return text


class _PairsOut:
    """Collects an object's pairs in order, to be compared for keys of one text once all are checked."""

    __slots__ = ("pairs",)

    def __init__(self) -> None:
        self.pairs: list[tuple[str, Any]] = []

    def __setitem__(self, key: str, value: Any) -> None:
        self.pairs.append((key, value))


class _Frame:
    """An open container and its snapshot, being checked item by item.

    The items are read when the container is opened. A list or a dict whose keys are all exact
    str (no two of which can share a text) is copied then, and its items are replaced in the copy
    as they are checked, where their snapshot differs; the items of any other dict are collected as
    pairs (`fill`)."""

    __slots__ = ("container", "items", "exact", "out", "fill")

    def __init__(self, container: Any, items: Iterator[tuple[_Key, Any]], exact: bool, out: Any) -> None:
        self.container = container
        self.items = items
        self.exact = exact
        self.out = out
        self.fill = type(out) is _PairsOut


def check(root: Any, default: Default = None) -> tuple[Any, dict[int, Any]]:
    """Raise the error for the first value of `root` that cannot be written.

    Returns the snapshot of `root`, and the container that each list of the
    snapshot was read from, by the list's id: the writer names lists by the
    identity of what they were read from, so a list met twice is one list."""
    return _Check(default).run(root)


class _Check:
    """One check pass: the open containers, and what the snapshot was read from."""

    def __init__(self, default: Default) -> None:
        self.default = default
        self.frames: list[_Frame] = []
        self.open_at: dict[int, int] = {}  # id of every open container -> its depth
        self.origins: dict[int, Any] = {}  # id of each snapshot list -> the container read

    def run(self, root: Any) -> tuple[Any, dict[int, Any]]:
        frames, open_at = self.frames, self.open_at
        keys: list[_Key] = []  # keys[i]: the key under which frames[i + 1] opened
        snapshot = self.value(root, keys)
        if type(snapshot) is not _Frame:
            return snapshot, self.origins
        frames.append(snapshot)
        while True:
            frame = frames[-1]
            out, fill = frame.out, frame.fill
            is_dict = type(out) is not list
            for key, child in frame.items:
                if is_dict and (type(key) is not str or not key.isascii()):
                    key = _key(key, keys)
                kind = type(child)
                if kind is str:
                    if not child.isascii() or len(child) > MAX_COUNT:
                        _check_text(child, [*keys, key])
                elif kind is int:
                    if not INT_MIN <= child <= INT_MAX:
                        _fail(OverflowError, "int", [*keys, key], "is outside the signed 64-bit range")
                elif kind is float:
                    if child - child != 0.0:
                        _fail(ValueError, "float", [*keys, key], f"is not finite ({float.__repr__(child)})")
                elif child is not None and kind is not bool:
                    keys.append(key)
                    if kind is dict or kind is list or kind is tuple:
                        child = self.open(child, kind, True, keys)
                    else:
                        child = self.value(child, keys)
                    if type(child) is _Frame:
                        frames.append(child)
                        break
                    keys.pop()
                    out[key] = child
                    continue
                if fill:
                    out[key] = child
            else:
                frames.pop()
                container = frame.container
                del open_at[id(container)]
                result: Any = out
                if not is_dict:
                    self.origins[id(out)] = container
                elif type(out) is _PairsOut:
                    # A dict subclass, or a dict with str subclass keys (whose own hash and equality
                    # may have told apart two keys of one text).
                    pairs = _distinct(out.pairs, keys)
                    result = dict(pairs) if frame.exact else Pairs(pairs)
                if not frames:
                    return result, self.origins
                frames[-1].out[keys.pop()] = result

    def value(self, value: Any, keys: list[_Key]) -> Any:
        """The snapshot of a value that is not an exact scalar fit to be written, or the frame
        of a container; `keys` is its path."""
        calls = conversions = 0
        while True:
            kind = type(value)
            if kind is dict or kind is list or kind is tuple:
                return self.open(value, kind, True, keys)
            if kind is str:
                _check_text(value, keys)
                return value
            if kind is not bool and issubclass(kind, int):
                number = int.__int__(value)
                if not INT_MIN <= number <= INT_MAX:
                    _fail(OverflowError, "int", keys, "is outside the signed 64-bit range")
                return number if kind is int else Int(number)
            if issubclass(kind, float):
                real = float.__float__(value)
                if real - real != 0.0:
                    _fail(ValueError, "float", keys, f"is not finite ({float.__repr__(value)})")
                return real if kind is float else Float(real)
            if value is None or kind is bool:
                return value
            if issubclass(kind, str):
                text = str.__str__(value)
                _check_text(text, keys)
                return Str(text)
            if issubclass(kind, (dict, list, tuple)) and not is_named_tuple(kind):
                return self.open(value, kind, False, keys)
            if conversions < DEFAULT_CALLS:
                converted = convert(value)
                if converted is not NOT_RICH:
                    value = converted
                    conversions += 1
                    continue
            if self.default is None or calls == DEFAULT_CALLS:
                _unsupported(value, keys, calls)
            value = self.default(value)
            calls += 1

    def open(self, container: Any, kind: type, exact: bool, keys: list[_Key]) -> _Frame:
        """Read every item of a container, before any of them is checked."""
        depth = len(self.frames)
        ancestor = self.open_at.get(id(container))
        if ancestor is not None:
            _fail(ValueError, kind.__name__, keys[:ancestor], f"contains itself (at {format_path(keys)})")
        is_dict = kind is dict if exact else issubclass(kind, dict)
        first: Any = 0  # the first key, which the refusal of a container too deep names
        # A copy is this pass's own, so it is read lazily while its items are replaced.
        if not is_dict:
            out: Any = [*container] if exact else _items(container)
            items: Any = enumerate(out)
            count = len(out)
        elif exact and set(map(type, container)) <= {str}:
            out = container.copy()
            items = iter(out.items())
            count, first = len(out), next(iter(out), None)
        else:
            pairs = [*container.items()] if exact else [_pair(item) for item in _items(container.items())]
            out = _PairsOut()
            items = iter(pairs)
            count, first = len(pairs), pairs[0][0] if pairs else None
        if depth >= MAX_DEPTH and count:
            _fail(ValueError, "value", [*keys, first], f"is nested {depth + 1} levels deep; the limit is {MAX_DEPTH}")
        if count > MAX_COUNT:
            _fail(ValueError, kind.__name__, keys, f"has more than {MAX_COUNT} items")
        self.open_at[id(container)] = depth
        return _Frame(container, items, exact, out)
