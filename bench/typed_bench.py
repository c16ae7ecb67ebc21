#!/usr/bin/env python3
"""Typed decoding of order rows, against msgspec: one run, medians.

    typed_bench.py [--rows N] [--repeat R]

Rows of an order record (int, str, float, bool, optional str, list of str) into a
`slots=True` dataclass: `vorn.loads` alone; `vorn.Decoder(list[Order]).decode` (the native typed
target); the same decoder converting in Python (the reference); `msgspec.msgpack.Decoder(list[Order])`
on msgpack bytes of the same rows; and `vorn.loads` followed by `msgspec.convert`. The calls run
interleaved, each timed alone with the collector as it is in a service (enabled).
"""

from __future__ import annotations

import argparse
import dataclasses
import statistics
import time
from typing import Any, Callable, Optional

import msgspec

import vorn


@dataclasses.dataclass(slots=True)
class Order:
    id: int
    customer: str
    total: float
    paid: bool
    note: Optional[str]
    tags: list[str]


def rows(count: int) -> list[dict[str, Any]]:
    return [{"id": 100_000 + i, "customer": f"customer{i % 1000}", "total": round(i * 0.37 % 500, 2),
             "paid": i % 3 != 0, "note": "gift wrap" if i % 5 == 0 else None,
             "tags": ["new", "priority"][: i % 3]} for i in range(count)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    options = parser.parse_args()
    value = rows(options.rows)
    data = vorn.dumps(value)
    packed = msgspec.msgpack.encode(value)
    typed = vorn.Decoder(list[Order])
    reference = vorn.Decoder(list[Order])
    reference._native = None  # the Python converter
    unpack = msgspec.msgpack.Decoder(list[Order]).decode
    expected = unpack(packed)
    assert typed.decode(data) == expected == reference.decode(data)
    calls: dict[str, Callable[[], Any]] = {
        "vorn.loads": lambda: vorn.loads(data),
        "vorn.Decoder(list[Order]).decode": lambda: typed.decode(data),
        "the same, converted in Python": lambda: reference.decode(data),
        "msgspec.msgpack.Decoder(list[Order]).decode": lambda: unpack(packed),
        "vorn.loads + msgspec.convert": lambda: msgspec.convert(vorn.loads(data), list[Order]),
    }
    times: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(options.repeat):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - start)
            del result
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"{options.rows:,} rows: {len(data):,} bytes of VORN, {len(packed):,} of msgpack;"
          f" medians of {options.repeat}")
    for name, median in medians.items():
        print(f"  {name:48} {median * 1e3:8.1f} ms")
    native = medians["vorn.Decoder(list[Order]).decode"]
    print(f"  msgspec msgpack / native typed: {medians['msgspec.msgpack.Decoder(list[Order]).decode'] / native:.2f}x;"
          f" loads + convert / native typed: {medians['vorn.loads + msgspec.convert'] / native:.2f}x")


if __name__ == "__main__":
    main()
