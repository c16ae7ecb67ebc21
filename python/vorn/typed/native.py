"""The native plan: `vorn.typed`'s converter nodes described for the typed target of `vorn._native`,
which reads the input straight into the values of the type. One analysis (`vorn.typed.plan`) serves
both, so that they cannot disagree on what a type means.

The native target has the common shapes: `Any`, None, bool, int, float, str, `list[T]`,
`tuple[T, ...]`, `set[T]`, `frozenset[T]`, `dict[str, T]`, enums and literals, unions of those
(`Optional[T]`), dataclasses (but those with a `__post_init__`, a `__new__` of their own or an
`init=False` field without a default) and TypedDicts. A type whose plan holds any other node has no
native plan (`compile` gives None): its decoder converts in Python, as a whole."""

from __future__ import annotations

import dataclasses
from typing import Any

from vorn.typed import nodes
from vorn.typed.errors import ValidationError

# A union's members by the kind of the decoded value, in the native table's order.
_KINDS = (type(None), bool, int, float, str, list, dict)


# What a sequence node makes of its items, by the name the native plan knows it by.
_BUILDS = {None: "list", tuple: "tuple", set: "set", frozenset: "frozenset"}


class _Unsupported(Exception):
    pass


def compile(root: nodes.Node) -> Any:
    """The native plan of `root` (a capsule of `vorn._native`), or None when a node has none."""
    entries: list[Any] = []
    index: dict[int, int] = {}

    def describe(node: nodes.Node) -> int:
        known = index.get(id(node))
        if known is not None:
            return known
        position = index[id(node)] = len(entries)
        entries.append(None)  # taken before the node's parts: recursive types end here
        entries[position] = entry_of(node, describe)
        return position

    try:
        describe(root)
    except _Unsupported:
        return None
    from vorn._native import _typed_plan

    return _typed_plan(entries, ValidationError)


def entry_of(node: nodes.Node, describe: Any) -> tuple[Any, ...]:
    kind = type(node)
    if kind is nodes.AnyNode:
        return ("any",)
    if kind is nodes.ExactNode:
        return ({type(None): "null", bool: "bool", str: "str"}[node.python_type],)  # type: ignore[attr-defined]
    if kind is nodes.IntNode:
        return ("int",)
    if kind is nodes.FloatNode:
        return ("float",)
    if kind is nodes.SequenceNode and node.build in _BUILDS:  # type: ignore[attr-defined]
        return ("list", describe(node.item), _BUILDS[node.build])  # type: ignore[attr-defined]
    if kind is nodes.DictNode:
        return ("dict", describe(node.value))  # type: ignore[attr-defined]
    if kind is nodes.ChoiceNode:  # enums and literals: a dict from the decoded int or str
        return ("lookup", node.kind == "str", dict(node.table))  # type: ignore[attr-defined]
    if kind is nodes.UnionNode and node.custom is None:  # type: ignore[attr-defined]
        by_type = node.by_type  # type: ignore[attr-defined]
        return ("union", node.label, tuple(describe(by_type[t]) if t in by_type else -1 for t in _KINDS))
    if kind is nodes.RecordNode:
        return record(node, describe)  # type: ignore[arg-type]
    raise _Unsupported


def record(node: nodes.RecordNode, describe: Any) -> tuple[Any, ...]:
    if node.is_dataclass:
        cls = node.cls
        if node.post_init is not None or cls.__new__ is not object.__new__ or getattr(cls, "__abstractmethods__", None):
            raise _Unsupported
    fields = []
    for field in node.fields.values():
        has_default = node.is_dataclass and field.factory is None and not field.required
        if has_default and field.default is dataclasses.MISSING:  # init=False without a default
            raise _Unsupported
        fields.append((field.name, describe(field.node), field.required, has_default, field.default,
                       field.factory))
    return ("record", node.cls if node.is_dataclass else None, tuple(fields))
