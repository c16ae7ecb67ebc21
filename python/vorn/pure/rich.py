"""The types written as JSON-like values in their place, before `default` is asked.

`convert(value)` gives the value to check in place of one that is not a dict,
list, tuple, str, int, float, bool or None (nor a subclass of one), or `NOT_RICH`:

- a NamedTuple (a tuple subclass whose class has a `_fields` tuple): a dict of
  its fields in order (this one is asked before the tuple is read as a list);
- an Enum member: its value;
- a dataclass instance: a dict of its fields in order, leaving out a field that
  was never set;
- a datetime, date or time: its RFC 3339 text (`2024-05-01T12:30:00Z`); the
  microseconds when there are any, `Z` for a zero offset, none when naive;
- a UUID: its hyphenated lowercase text; a Decimal: its `str()`;
- bytes, a bytearray or a C-contiguous memoryview: its padded base64 text;
- a set or frozenset: a list of its items, sorted when every item is an exact
  str, or every item an exact int or float, so that the output does not follow
  the hash order; in iteration order otherwise;
- a numpy scalar: its `.item()`.

Subclasses are read by their base class's methods, never their own. A module's
classes are looked up only when it is imported already (`sys.modules`): no
instance of them can exist before, and numpy is never imported here.
"""

from __future__ import annotations

import sys
from typing import Any, Optional

NOT_RICH: Any = object()
"""What `convert` gives for a value of none of these types."""


def _class(module: str, name: str) -> Optional[type]:
    loaded = sys.modules.get(module)
    found = getattr(loaded, name, None) if loaded is not None else None
    return found if isinstance(found, type) else None


def _clock(text: str, end: int) -> str:
    """`isoformat()` text of a datetime or time (the clock ending at `end`, or at `end` plus the
    microseconds) with its offset rounded to whole minutes: `Z` when that is zero."""
    if len(text) > end and text[end] == ".":
        end += 7
    if len(text) == end:
        return text
    sign, offset = text[end], text[end + 1 :]
    hours, minutes, *rest = offset.split(":")
    seconds = int(hours) * 3600 + int(minutes) * 60
    if rest:
        whole, _, fraction = rest[0].partition(".")
        # A negative offset's seconds, floored, as timedelta keeps them.
        seconds += int(whole) + (1 if sign == "-" and fraction and int(fraction) else 0)
    total = (seconds + 29) // 60
    if total == 0:
        return text[:end] + "Z"
    return f"{text[:end]}{sign}{total // 60:02d}:{total % 60:02d}"


def _dataclass_dict(value: Any) -> dict[str, Any]:
    import dataclasses

    out = {}
    for field in dataclasses.fields(type(value)):
        name = field.name
        try:
            out[name] = getattr(value, name)
        except AttributeError:
            pass
    return out


def is_named_tuple(kind: type) -> bool:
    """Whether `kind`, a tuple subclass, is a NamedTuple (or a collections.namedtuple)."""
    return issubclass(kind, tuple) and type(getattr(kind, "_fields", None)) is tuple


def convert(value: Any) -> Any:
    """The value to write in place of `value`, or `NOT_RICH`."""
    kind = type(value)
    if issubclass(kind, tuple):
        if not is_named_tuple(kind):
            return NOT_RICH
        return dict(zip(kind._fields, tuple.__iter__(value), strict=False))
    # Enum first: the class of a member answers a missing attribute in Python (EnumType.__getattr__).
    enum = _class("enum", "Enum")
    if enum is not None and isinstance(value, enum):
        return value.value
    if getattr(kind, "__dataclass_fields__", None) is not None:
        return _dataclass_dict(value)
    clock = _class("datetime", "datetime")
    if clock is not None and isinstance(value, clock):
        return _clock(clock.isoformat(value), 19)
    day = _class("datetime", "date")
    if day is not None and isinstance(value, day):
        return day.isoformat(value)
    time = _class("datetime", "time")
    if time is not None and isinstance(value, time):
        return _clock(time.isoformat(value), 8)
    uuid = _class("uuid", "UUID")
    if uuid is not None and isinstance(value, uuid):
        return uuid.__str__(value)
    decimal = _class("decimal", "Decimal")
    if decimal is not None and isinstance(value, decimal):
        return decimal.__str__(value)
    if issubclass(kind, (bytes, bytearray)) or (kind is memoryview and value.c_contiguous):
        import binascii

        return binascii.b2a_base64(value, newline=False).decode("ascii")
    if issubclass(kind, (set, frozenset)):
        items = [item for item in value]
        if all(type(item) is str for item in items) or all(type(item) in (int, float) for item in items):
            items.sort()
        return items
    generic = _class("numpy", "generic")
    if generic is not None and isinstance(value, generic):
        return value.item()
    return NOT_RICH


def type_name(kind: type) -> str:
    """`module.qualname` of a type, or its qualname alone for a builtin."""
    module = getattr(kind, "__module__", None)
    if type(module) is str and module != "builtins":
        return f"{module}.{kind.__qualname__}"
    return str(kind.__qualname__)
