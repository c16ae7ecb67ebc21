"""The analysis of a type into a plan of converter nodes, done once when a `Decoder` is made.

Classes (dataclasses, TypedDicts, NamedTuples) get one node each, registered before their fields
are analysed, so that a recursive type (a field of type `list["Node"]`) ends in its own node. A
type that cannot be converted is a TypeError here, naming it."""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import decimal
import enum
import types
import typing
import uuid
from typing import Any, Callable

from vorn.typed import nodes, scalars

_ANY = nodes.AnyNode()
_EXACT = {type(None): nodes.ExactNode(type(None), "null"), bool: nodes.ExactNode(bool, "bool"),
          str: nodes.ExactNode(str, "str"), int: nodes.IntNode(), float: nodes.FloatNode()}
_PARSED = {
    datetime.datetime: nodes.ParsedNode("datetime", scalars.parse_datetime, "Invalid RFC3339 encoded datetime"),
    datetime.date: nodes.ParsedNode("date", scalars.parse_date, "Invalid RFC3339 encoded date"),
    datetime.time: nodes.ParsedNode("time", scalars.parse_time, "Invalid RFC3339 encoded time"),
    uuid.UUID: nodes.ParsedNode("uuid", scalars.parse_uuid, "Invalid UUID"),
    decimal.Decimal: nodes.ParsedNode("decimal", scalars.parse_decimal, "Invalid decimal string", numbers=True),
    bytes: nodes.bytes_node(bytes),
    bytearray: nodes.bytes_node(bytearray),
}
_SEQUENCES: dict[Any, Callable[[Any], Any] | None] = {
    list: None, typing.List: None, collections.abc.Sequence: None, collections.abc.MutableSequence: None,
    set: set, typing.Set: set, collections.abc.Set: set, collections.abc.MutableSet: set,
    frozenset: frozenset, typing.FrozenSet: frozenset,
}
_DICTS = (dict, typing.Dict, collections.abc.Mapping, collections.abc.MutableMapping)
# The order in which a union's message names its kinds.
_LABEL_ORDER = ("bool", "int", "float", "str", "custom", "object", "array", "null")


def unsupported(tp: Any, why: str = "") -> TypeError:
    return TypeError(f"{why + ' - ' if why else ''}type `{tp!r}` is not supported")


class Planner:
    def __init__(self, dec_hook: Callable[[type, Any], Any] | None) -> None:
        self.dec_hook = dec_hook
        self.classes: dict[Any, nodes.Node] = {}

    def plan(self, tp: Any) -> nodes.Node:
        if tp is Any or tp is object:
            return _ANY
        if tp is None:
            tp = type(None)
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if origin is typing.Annotated:
            return self.plan(args[0])
        if origin is typing.Union or origin is types.UnionType:
            return self.union(tp, args)
        if origin is typing.Literal:
            return self.literal(tp, args)
        if isinstance(tp, typing.NewType):
            return self.plan(tp.__supertype__)
        if origin is not None:
            return self.generic(tp, origin, args)
        if not isinstance(tp, type):
            raise unsupported(tp)
        if tp in _EXACT:
            return _EXACT[tp]
        if tp in _PARSED:
            return _PARSED[tp]
        if tp in self.classes:
            return self.classes[tp]
        if tp in _SEQUENCES or tp is tuple:
            return self.generic(tp, tp, None)
        if tp in _DICTS:
            return self.generic(tp, dict, None)
        if tp is datetime.timedelta:  # msgspec reads ISO 8601 durations; not here yet, so not a dec_hook's
            raise unsupported(tp)
        if issubclass(tp, enum.Enum):
            return self.enumeration(tp)
        if dataclasses.is_dataclass(tp):
            return self.record(tp, is_dataclass=True)
        if typing.is_typeddict(tp):
            return self.record(tp, is_dataclass=False)
        if issubclass(tp, tuple) and hasattr(tp, "_fields"):
            return self.named_tuple(tp)
        if self.dec_hook is None:
            raise unsupported(tp, "a class other than a dataclass, TypedDict or NamedTuple needs a dec_hook")
        node = self.classes[tp] = nodes.CustomNode(tp, self.dec_hook)
        return node

    def generic(self, tp: Any, origin: Any, args: tuple[Any, ...] | None) -> nodes.Node:
        """A container type; `args` None for the bare class (`list`, `tuple`, `dict`)."""
        if origin in _SEQUENCES:
            node = nodes.SequenceNode(_SEQUENCES[origin])
            node.item = self.plan(args[0]) if args else _ANY
            return node
        if origin is tuple or origin is typing.Tuple:
            if args is None:
                args = (Any, ...)
            if len(args) == 2 and args[1] is Ellipsis:
                node = nodes.SequenceNode(tuple)
                node.item = self.plan(args[0])
                return node
            fixed = nodes.TupleNode(tuple)
            fixed.items = [self.plan(arg) for arg in args if arg != ()]
            return fixed
        if origin in _DICTS:
            if args and args[0] not in (str, Any):
                raise unsupported(tp, "dict keys must be str")
            mapping = nodes.DictNode()
            mapping.value = self.plan(args[1]) if args else _ANY
            return mapping
        raise unsupported(tp)

    def literal(self, tp: Any, args: tuple[Any, ...]) -> nodes.Node:
        ints: dict[Any, Any] = {}
        strs: dict[Any, Any] = {}
        members: list[nodes.Node] = []
        for value in args:
            if value is None:
                members.append(_EXACT[type(None)])
            elif type(value) is int:
                ints[value] = value
            elif type(value) is str:
                strs[value] = value
            elif typing.get_origin(value) is typing.Literal:  # nested literals flatten
                inner = self.literal(value, typing.get_args(value))
                members.extend(inner.members if isinstance(inner, nodes.UnionNode) else [inner])
            else:
                raise unsupported(tp, "Literal values must be str, int or None")
        if ints:
            members.append(nodes.ChoiceNode("int", ints))
        if strs:
            members.append(nodes.ChoiceNode("str", strs))
        return self.combine(tp, members)

    def union(self, tp: Any, args: tuple[Any, ...]) -> nodes.Node:
        members = [self.plan(arg) for arg in args]
        if any(member is _ANY for member in members):
            return _ANY
        return self.combine(tp, members)

    def combine(self, tp: Any, members: list[nodes.Node]) -> nodes.Node:
        """One node for members of distinct kinds (literals of one kind merge, and give way to the
        plain type of their kind)."""
        merged: list[nodes.Node] = []
        for member in members:
            if isinstance(member, nodes.UnionNode):
                member_list = member.members
            else:
                member_list = [member]
            for part in member_list:
                twin = next((m for m in merged if m.kind == part.kind), None)
                if twin is None:
                    merged.append(part)
                elif isinstance(twin, nodes.ChoiceNode) and isinstance(part, nodes.ChoiceNode) \
                        and twin.label == part.label and not _is_enum_choice(twin) and not _is_enum_choice(part):
                    merged[merged.index(twin)] = nodes.ChoiceNode(twin.kind, {**twin.table, **part.table})
                elif twin is part:
                    continue
                elif isinstance(twin, nodes.ChoiceNode) and not _is_enum_choice(twin) and part is _EXACT.get(
                        twin.python_type):
                    merged[merged.index(twin)] = part
                elif isinstance(part, nodes.ChoiceNode) and not _is_enum_choice(part) and twin is _EXACT.get(
                        part.python_type):
                    continue
                else:
                    raise unsupported(tp, _conflict(part.kind))
        if len(merged) == 1:
            return merged[0]
        if any(m.kind == "custom" for m in merged) and any(m.kind not in ("custom", "null") for m in merged):
            raise unsupported(tp, "Type unions containing a custom type may not contain any additional types "
                                  "other than `None`")
        labels = sorted(merged, key=lambda m: _LABEL_ORDER.index(m.kind))
        return nodes.UnionNode(merged, " | ".join(m.label for m in labels))

    def enumeration(self, tp: type[enum.Enum]) -> nodes.Node:
        values = {member.value: member for member in tp}
        kinds = {type(value) for value in values}
        if kinds == {int} or kinds == {str}:
            node = nodes.ChoiceNode("int" if kinds == {int} else "str", values)
            node.enum = tp  # type: ignore[attr-defined]
            self.classes[tp] = node
            return node
        raise unsupported(tp, "Enums must contain either all str or all int values")

    def record(self, tp: type, is_dataclass: bool) -> nodes.Node:
        node = nodes.RecordNode(tp, is_dataclass)
        self.classes[tp] = node  # before the fields: a field may name this class again
        try:
            hints = typing.get_type_hints(tp)
        except Exception as error:  # a forward reference that names nothing
            raise TypeError(f"type `{tp!r}` has annotations that cannot be resolved: {error}") from error
        if is_dataclass:
            for field in dataclasses.fields(tp):
                missing = field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING
                factory = None if field.default_factory is dataclasses.MISSING else field.default_factory
                node.add(nodes.Field(field.name, self.plan(hints[field.name]), missing and field.init,
                                     field.default, factory))
        else:
            required = getattr(tp, "__required_keys__", frozenset(hints))
            for name, hint in hints.items():
                node.add(nodes.Field(name, self.plan(hint), name in required, None, None))
        return node

    def named_tuple(self, tp: Any) -> nodes.Node:
        node = nodes.TupleNode(tp._make)
        self.classes[tp] = node
        hints = typing.get_type_hints(tp)
        node.names = list(tp._fields)
        node.items = [self.plan(hints.get(name, Any)) for name in tp._fields]
        node.defaults = [tp._field_defaults[name] for name in tp._fields if name in tp._field_defaults]
        return node


def _is_enum_choice(node: nodes.Node) -> bool:
    return hasattr(node, "enum")


def _conflict(kind: str) -> str:
    words = {
        "int": "int-like type (`int`, `Enum`, `Literal[int values]`)",
        "str": "str-like type (`str`, `Enum`, `Literal[str values]`, `datetime`, `date`, `time`, `timedelta`, "
               "`uuid`, `decimal`, `bytes`, `bytearray`)",
        "array": "array-like (list, set, tuple) type",
        "object": "dict-like type (`Struct`, `dict`, `TypedDict`, `dataclass`)",
        "custom": "custom type",
    }
    return f"Type unions may not contain more than one {words.get(kind, kind + ' type')}"


def plan(tp: Any, dec_hook: Callable[[type, Any], Any] | None) -> nodes.Node:
    return Planner(dec_hook).plan(tp)
