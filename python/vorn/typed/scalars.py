"""Values read from strings: RFC 3339 dates and times, UUIDs, decimals and base64 bytes, read as
msgspec reads them (ASCII digits only, `T`, `t` or a space between date and time, seconds
required, any number of fractional digits rounded to microseconds, offsets `Z`, `+HH:MM` or
`+HHMM`)."""

from __future__ import annotations

import binascii
import datetime
import decimal
import re
import uuid
from base64 import b64decode

_DATE = r"([0-9]{4})-([0-9]{2})-([0-9]{2})"
_TIME = r"([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]+))?"
_OFFSET = r"([Zz]|[+-][0-9]{2}:?[0-9]{2})"
_DATE_RE = re.compile(_DATE + r"\Z")
_TIME_RE = re.compile(_TIME + _OFFSET + r"?\Z")
_DATETIME_RE = re.compile(_DATE + r"[Tt ]" + _TIME + _OFFSET + r"?\Z")
_HEX = "[0-9a-fA-F]"
_UUID_RE = re.compile(rf"{_HEX}{{32}}\Z|{_HEX}{{8}}-{_HEX}{{4}}-{_HEX}{{4}}-{_HEX}{{4}}-{_HEX}{{12}}\Z")
_ONE_SECOND = datetime.timedelta(seconds=1)


def _fraction(digits: str | None) -> tuple[int, bool]:
    """Microseconds of a fraction and whether rounding carried into the next second."""
    if not digits:
        return 0, False
    micro = int(digits[:6].ljust(6, "0"))
    if len(digits) > 6 and digits[6] >= "5":
        micro += 1
    return (0, True) if micro == 1_000_000 else (micro, False)


def _zone(text: str | None) -> datetime.tzinfo | None:
    if text is None:
        return None
    if text in ("Z", "z"):
        return datetime.timezone.utc
    hours, minutes = int(text[1:3]), int(text[-2:])
    if hours > 23 or minutes > 59:
        raise ValueError
    offset = hours * 60 + minutes
    if offset == 0:
        return datetime.timezone.utc
    return datetime.timezone(datetime.timedelta(minutes=-offset if text[0] == "-" else offset))


def parse_date(text: str) -> datetime.date | None:
    match = _DATE_RE.match(text)
    if match is None:
        return None
    try:
        return datetime.date(*map(int, match.groups()))
    except ValueError:
        return None


def parse_time(text: str) -> datetime.time | None:
    match = _TIME_RE.match(text)
    if match is None:
        return None
    hour, minute, second, digits, zone = match.groups()
    try:
        micro, carry = _fraction(digits)
        value = datetime.time(int(hour), int(minute), int(second), micro, _zone(zone))
    except ValueError:
        return None
    if carry:  # a time of day wraps past midnight
        moved = datetime.datetime.combine(datetime.date(2000, 1, 1), value) + _ONE_SECOND
        value = moved.timetz()
    return value


def parse_datetime(text: str) -> datetime.datetime | None:
    match = _DATETIME_RE.match(text)
    if match is None:
        return None
    year, month, day, hour, minute, second, digits, zone = match.groups()
    try:
        micro, carry = _fraction(digits)
        value = datetime.datetime(int(year), int(month), int(day), int(hour), int(minute), int(second), micro,
                                  _zone(zone))
        return value + _ONE_SECOND if carry else value
    except (ValueError, OverflowError):
        return None


def parse_uuid(text: str) -> uuid.UUID | None:
    return uuid.UUID(text) if _UUID_RE.match(text) else None


def parse_decimal(text: str) -> decimal.Decimal | None:
    try:
        return decimal.Decimal(text)
    except decimal.InvalidOperation:
        return None


def parse_base64(text: str) -> bytes | None:
    try:
        return b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
