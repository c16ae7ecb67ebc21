"""Classes for the typed-decoding tests, at module level so that forward references resolve."""

from __future__ import annotations

import dataclasses
import enum
from typing import NamedTuple, Optional, TypedDict


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Mixed(enum.Enum):
    A = "a"
    B = 2


@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0
    tags: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass(slots=True, frozen=True)
class Order:
    id: int
    customer: str
    total: float
    paid: bool
    note: Optional[str] = None


@dataclasses.dataclass
class Node:
    value: int
    children: list[Node] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Checked:
    n: int
    seen: list[int] = dataclasses.field(default_factory=list)

    def __post_init__(self) -> None:
        self.seen.append(self.n)


class Movie(TypedDict):
    title: str
    year: int


class Partial(TypedDict, total=False):
    title: str
    year: int


class Pair(NamedTuple):
    left: int
    right: str = "r"


class Money:
    def __init__(self, cents: int) -> None:
        self.cents = cents

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Money) and other.cents == self.cents

    def __repr__(self) -> str:
        return f"Money({self.cents})"


@dataclasses.dataclass(slots=True, frozen=True)
class Slotted:
    a: int


@dataclasses.dataclass(frozen=True)
class Unslotted(Slotted):  # `a` in a slot, `b` in the instance's __dict__
    b: str = "b"
