"""The failure of a typed decode: `ValidationError`, and the refusal that carries its path up."""

from __future__ import annotations

from typing import Any

from vorn_native import VornError


class ValidationError(VornError):
    """A valid document that does not fit the type asked for.

    `message` says what was wrong (`Expected `int`, got `str``), `path` where
    (`$` is the whole document, `.key` a field, `[i]` an item, `[...]` the value
    of a dict entry: `$.rows[3].total`), and `offset` the byte offset in the
    input where the value starts, or None when not known (this conversion runs
    on decoded values, which carry no offsets).
    """

    message: str
    path: str
    offset: int | None  # type: ignore[assignment]  # None where a VornError always knows it

    def __init__(self, message: str, path: str = "$", offset: int | None = None) -> None:
        super().__init__(message if path == "$" else f"{message} - at `{path}`")
        self.message = message
        self.path = path
        self.offset = offset


class Refusal(Exception):
    """Raised by a converter; each container adds its step to `steps` (innermost first) on the way
    up, so that paths cost nothing until something fails."""

    __slots__ = ("message", "steps")

    def __init__(self, message: str) -> None:
        self.message = message
        self.steps: list[str] = []

    def to_error(self) -> ValidationError:
        return ValidationError(self.message, "$" + "".join(reversed(self.steps)))


# The names that messages give to decoded values.
KIND_NAMES = {type(None): "null", bool: "bool", int: "int", float: "float", str: "str", list: "array",
              dict: "object"}


def kind_name(value: Any) -> str:
    return KIND_NAMES.get(type(value)) or type(value).__name__


def expected(label: str, value: Any) -> Refusal:
    return Refusal(f"Expected `{label}`, got `{kind_name(value)}`")
