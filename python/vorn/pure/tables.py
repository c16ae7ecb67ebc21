"""Deciding whether a list of records is sent as a table, and with which header.

A decoded table row receives its keys in header order, so a list of dicts can
only be a table when every row's keys stand in the order of one header:

- every row has the same keys in the same order (at least one key): a
  `RowTable`, whose header is those keys;
- otherwise, when one header order exists in which every row's keys appear
  in their own order, and the table is smaller than the objects (see
  `columns_pay`): a `ColumnTable`, whose columns mark the rows they cover with
  a bitmap;
- otherwise no table: the rows are written as objects.

The header of a `ColumnTable` is the topological order of the "comes before"
relation of neighbouring keys in the rows; among keys that are free to come
next, the one seen first in the rows goes first. When the relation has a cycle
(two rows order two keys differently) there is no such header.
"""

from __future__ import annotations

import heapq
from collections import Counter
from typing import Any

from vorn.pure.wire import varint_size

ROW_TABLE = "row"
COLUMN_TABLE = "column"


def table_form(rows: list[dict[str, Any]]) -> tuple[str, tuple[str, ...]] | None:
    """(`ROW_TABLE` or `COLUMN_TABLE`, header keys), or None for plain objects."""
    shapes = Counter(tuple(row) for row in rows)
    if len(shapes) == 1:
        (keys,) = shapes
        return (ROW_TABLE, keys) if keys else None
    header = merged_header(list(shapes))
    if header is None or not columns_pay(shapes):
        return None
    return COLUMN_TABLE, header


def columns_pay(shapes: Counter[tuple[str, ...]]) -> bool:
    """Whether a `ColumnTable` is smaller than the objects of rows of these
    shapes (key sequences, with how many rows have each).

    The cells' values cost the same either way (a column kind is only taken
    where it is smaller), so this compares what each writes that the other
    does not. The table: its header's count, and per column a presence byte,
    a kind byte and, when some rows lack the key, a bitmap of a bit a row
    (many sparse columns make rows times columns bits). The objects: per row
    a tag and a key count, and each occurrence of a key after its first (the
    table's header writes it once): one byte for the empty key, at least two
    for any other (a one-byte text written out, or a string reference). The
    order in which strings are first met differs between the two, and with it
    the size of a few references, so the sums are close, not exact.

    A `RowTable` needs no such test: its count and kind bytes, varint(H) + H,
    stay below what two or more rows of H keys spend on tags, counts and
    repeated keys.
    """
    rows = sum(shapes.values())
    present: Counter[str] = Counter()
    objects = 0
    for keys, count in shapes.items():
        objects += count * (1 + varint_size(len(keys)))
        for key in keys:
            present[key] += count
    table = varint_size(len(present))
    for key, count in present.items():
        table += 2 + ((rows + 7) // 8 if count < rows else 0)
        objects += (count - 1) * (2 if str.__len__(key) else 1)
    return table < objects


def merged_header(shapes: list[tuple[str, ...]]) -> tuple[str, ...] | None:
    """One key order in which every shape's keys appear in their own order."""
    rank: dict[str, int] = {}
    after: dict[str, dict[str, None]] = {}
    waiting: dict[str, int] = {}
    for shape in shapes:
        for key in shape:
            if key not in rank:
                rank[key] = len(rank)
                after[key] = {}
                waiting[key] = 0
        for first, second in zip(shape, shape[1:], strict=False):
            if second not in after[first]:
                after[first][second] = None
                waiting[second] += 1
    ready = [(rank[key], key) for key, count in waiting.items() if count == 0]
    heapq.heapify(ready)
    header: list[str] = []
    while ready:
        _, key = heapq.heappop(ready)
        header.append(key)
        for successor in after[key]:
            waiting[successor] -= 1
            if waiting[successor] == 0:
                heapq.heappush(ready, (rank[successor], successor))
    if not header or len(header) != len(rank):
        return None
    return tuple(header)
