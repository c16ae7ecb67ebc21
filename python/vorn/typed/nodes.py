"""The converters: one node per type of the plan, each turning a decoded value into a value of its
type or raising a `Refusal`. A node is made once per type and shared (recursive types point back
at their own node); converting is one call per value, and a container adds its step to a refusal's
path only when one passes through it."""

from __future__ import annotations

import decimal
import inspect
import types
from typing import Any, Callable

from vorn.typed import scalars
from vorn.typed.errors import Refusal, expected, kind_name


class Node:
    # What a union dispatches on (the decoded value's kind: "null", "bool", "int", "float", "str",
    # "array", "object"; "custom" for dec_hook classes) and how a message names the type.
    kind = ""
    label = ""
    # A float (and an int) may become this node's value although its kind is "str" (Decimal).
    takes_numbers = False

    def convert(self, value: Any) -> Any:
        raise NotImplementedError


class AnyNode(Node):
    kind = "any"
    label = "any"

    def convert(self, value: Any) -> Any:
        return value


class ExactNode(Node):
    """None, bool, str: the decoded value itself, when it has the type."""

    def __init__(self, python_type: type, kind: str) -> None:
        self.python_type = python_type
        self.kind = self.label = kind

    def convert(self, value: Any) -> Any:
        if type(value) is self.python_type:
            return value
        raise expected(self.label, value)


class IntNode(Node):
    kind = label = "int"

    def convert(self, value: Any) -> Any:
        if type(value) is int:
            return value
        raise expected("int", value)


class FloatNode(Node):
    kind = label = "float"

    def convert(self, value: Any) -> Any:
        if type(value) is float:
            return value
        if type(value) is int:
            return float(value)
        raise expected("float", value)


class ChoiceNode(Node):
    """Literal values and enums: a decoded int or str looked up in a table of what it becomes."""

    def __init__(self, kind: str, table: dict[Any, Any]) -> None:
        self.kind = self.label = kind
        self.python_type = int if kind == "int" else str
        self.table = table

    def convert(self, value: Any) -> Any:
        if type(value) is not self.python_type:
            raise expected(self.label, value)
        try:
            return self.table[value]
        except KeyError:
            raise Refusal(f"Invalid enum value {value!r}") from None


class ParsedNode(Node):
    """A str read into a date, time, UUID, decimal or bytes by `parse` (None when it cannot)."""

    kind = "str"

    def __init__(self, label: str, parse: Callable[[str], Any], failure: str, numbers: bool = False) -> None:
        self.label = label
        self.parse = parse
        self.failure = failure
        self.takes_numbers = numbers

    def convert(self, value: Any) -> Any:
        if type(value) is str:
            result = self.parse(value)
            if result is None:
                raise Refusal(self.failure)
            return result
        if self.takes_numbers and type(value) in (int, float):
            # A float as its shortest repr, so that 0.1 is Decimal("0.1").
            return decimal.Decimal(value if type(value) is int else repr(value))
        raise expected(self.label, value)


def bytes_node(python_type: type) -> ParsedNode:
    def parse(text: str) -> Any:
        raw = scalars.parse_base64(text)
        return raw if raw is None or python_type is bytes else python_type(raw)

    return ParsedNode(python_type.__name__, parse, "Invalid base64 encoded string")


class SequenceNode(Node):
    """list[T], tuple[T, ...], set[T], frozenset[T]: a list converted item by item."""

    kind = "array"
    label = "array"

    def __init__(self, build: Callable[[Any], Any] | None) -> None:
        self.build = build  # None for a list
        self.item: Node = AnyNode()

    def convert(self, value: Any) -> Any:
        if type(value) is not list:
            raise expected("array", value)
        convert = self.item.convert
        out = []
        index = 0
        try:
            for item in value:
                out.append(convert(item))
                index += 1
        except Refusal as refusal:
            refusal.steps.append(f"[{index}]")
            raise
        if self.build is None:
            return out
        try:
            return self.build(out)
        except TypeError:  # an unhashable item of a set
            for index, item in enumerate(out):
                try:
                    hash(item)
                except TypeError:
                    unhashable = Refusal(f"Expected a hashable value, got `{type(item).__name__}`")
                    unhashable.steps.append(f"[{index}]")
                    raise unhashable from None
            raise


def length_message(low: int, high: int, got: int) -> str:
    wanted = f"{low}" if low == high else f"{low} to {high}"
    return f"Expected `array` of length {wanted}, got {got}"


class TupleNode(Node):
    """tuple[A, B] and NamedTuple: a list of a fixed length (or, for a NamedTuple, between its
    required and all of its fields), item i converted by items[i]. A NamedTuple also takes an
    object of its fields by name, as the encoder writes it."""

    kind = "array"
    label = "array"

    def __init__(self, build: Callable[[list[Any]], Any]) -> None:
        self.build = build
        self.items: list[Node] = []
        self.names: list[str] = []
        self.defaults: list[Any] = []  # of the last len(defaults) items

    def convert(self, value: Any) -> Any:
        if type(value) is list:
            return self.from_list(value)
        if type(value) is dict and self.names:
            return self.from_object(value)
        raise expected("array", value)

    def from_list(self, value: list[Any]) -> Any:
        items = self.items
        count = len(value)
        required = len(items) - len(self.defaults)
        if not required <= count <= len(items):
            raise Refusal(length_message(required, len(items), count))
        index = 0
        out = []
        try:
            for item in value:
                out.append(items[index].convert(item))
                index += 1
        except Refusal as refusal:
            refusal.steps.append(f"[{index}]")
            raise
        if count < len(items):
            out.extend(self.defaults[count - required:])
        return self.build(out)

    def from_object(self, value: dict[str, Any]) -> Any:
        out = []
        required = len(self.items) - len(self.defaults)
        for index, (name, node) in enumerate(zip(self.names, self.items, strict=True)):
            if name in value:
                try:
                    out.append(node.convert(value[name]))
                except Refusal as refusal:
                    refusal.steps.append(f".{name}")
                    raise
            elif index >= required:
                out.append(self.defaults[index - required])
            else:
                raise Refusal(f"Object missing required field `{name}`")
        return self.build(out)


class DictNode(Node):
    """dict[str, T]: keys as decoded, values converted."""

    kind = "object"
    label = "object"

    def __init__(self) -> None:
        self.value: Node = AnyNode()

    def convert(self, value: Any) -> Any:
        if type(value) is not dict:
            raise expected("object", value)
        convert = self.value.convert
        out = {}
        try:
            for key, item in value.items():
                out[key] = convert(item)
        except Refusal as refusal:
            refusal.steps.append("[...]")
            raise
        return out


class Field:
    __slots__ = ("name", "node", "required", "default", "factory")

    def __init__(self, name: str, node: Node, required: bool, default: Any, factory: Any) -> None:
        self.name = name
        self.node = node
        self.required = required
        self.default = default
        self.factory = factory


class RecordNode(Node):
    """A dataclass or a TypedDict, from an object: known keys converted by their field's node,
    unknown keys ignored, missing fields taken from their defaults or refused by name.

    Dataclass instances are made without running `__init__` (as msgspec makes them): the fields are
    stored on a bare instance past any `__setattr__` (so frozen classes work), into its `__dict__`
    or through its slots, then `__post_init__` runs if the class has one."""

    kind = "object"
    label = "object"

    def __init__(self, cls: type, is_dataclass: bool) -> None:
        self.cls = cls
        self.is_dataclass = is_dataclass
        self.fields: dict[str, Field] = {}
        self.converters: dict[str, Callable[[Any], Any]] = {}
        self.post_init = getattr(cls, "__post_init__", None) if is_dataclass else None
        # name -> the slot's setter, when every field is a slot; None when every field lives in
        # the instance's __dict__; False for a mix (object.__setattr__ then).
        self.slots: dict[str, Callable[[Any, Any], None]] | None | bool = None

    def add(self, field: Field) -> None:
        self.fields[field.name] = field
        self.converters[field.name] = field.node.convert
        if not self.is_dataclass:
            return
        setters = {}
        for name in self.fields:
            attribute = inspect.getattr_static(self.cls, name, None)
            if isinstance(attribute, types.MemberDescriptorType):
                setters[name] = attribute.__set__
        self.slots = setters if len(setters) == len(self.fields) else None if not setters else False

    def convert(self, value: Any) -> Any:
        if type(value) is not dict:
            raise expected("object", value)
        converters = self.converters
        out = {}
        for key, item in value.items():
            convert = converters.get(key)
            if convert is None:
                continue
            try:
                out[key] = convert(item)
            except Refusal as refusal:
                refusal.steps.append(f".{key}")
                raise
        if len(out) < len(converters):
            self.fill(out)
        if not self.is_dataclass:
            return out
        instance: Any = object.__new__(self.cls)
        slots = self.slots
        if slots is None:
            instance.__dict__.update(out)
        elif slots is False:
            for name, item in out.items():
                object.__setattr__(instance, name, item)
        else:
            for name, item in out.items():
                slots[name](instance, item)  # type: ignore[index]
        if self.post_init is not None:
            instance.__post_init__()
        return instance

    def fill(self, out: dict[str, Any]) -> None:
        for field in self.fields.values():
            if field.name in out:
                continue
            if field.required:
                raise Refusal(f"Object missing required field `{field.name}`")
            if field.factory is not None:
                out[field.name] = field.factory()
            elif self.is_dataclass:
                out[field.name] = field.default


class UnionNode(Node):
    """Optional[T] and unions of members of distinct kinds: the decoded value's kind picks the
    member (an int may also become a float or a Decimal, a float a Decimal)."""

    def __init__(self, members: list[Node], label: str) -> None:
        self.label = label
        self.kind = "union"
        self.members = members
        by_kind: dict[str, Node] = {}
        custom = None
        for member in members:
            if member.kind == "custom":
                custom = member
            else:
                by_kind[member.kind] = member
        if "int" not in by_kind:
            numeric = by_kind.get("float") or next((m for m in members if m.takes_numbers), None)
            if numeric is not None:
                by_kind["int"] = numeric
        if "float" not in by_kind:
            numeric = next((m for m in members if m.takes_numbers), None)
            if numeric is not None:
                by_kind["float"] = numeric
        self.by_type = {python_type: by_kind[kind] for python_type, kind in
                        ((type(None), "null"), (bool, "bool"), (int, "int"), (float, "float"), (str, "str"),
                         (list, "array"), (dict, "object")) if kind in by_kind}
        self.custom = custom

    def convert(self, value: Any) -> Any:
        member = self.by_type.get(type(value))
        if member is not None:
            return member.convert(value)
        if self.custom is not None:
            return self.custom.convert(value)
        raise expected(self.label, value)


class CustomNode(Node):
    """Any other class: `dec_hook(cls, value)` makes it, and what it returns must be an instance."""

    kind = "custom"

    def __init__(self, cls: type, hook: Callable[[type, Any], Any]) -> None:
        self.cls = cls
        self.label = cls.__name__
        self.hook = hook

    def convert(self, value: Any) -> Any:
        try:
            result = self.hook(self.cls, value)
        except (TypeError, ValueError) as error:
            # As msgspec: these two are the hook's way to refuse a value; anything else propagates.
            refusal = Refusal(str(error))
            refusal.__cause__ = error
            raise refusal from error
        if not isinstance(result, self.cls):
            raise Refusal(f"Expected `{self.label}`, got `{kind_name(result)}`")
        return result
