"""The speed targets of issue 30: vorn against msgspec and every other peer, in both directions.

Checked on one run's ratios of medians and reported, never asserted. The targets asked before
(bench.py's `evaluate_targets`, encoders.py's `encode_targets`) stay in the report below these
as the record of what earlier work was held to.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

ISSUE = "issue 30"
# Every decoder the compact documents must beat, on every corpus file and both record tables.
DECODE_PEERS = ("msgspec-msgpack", "msgspec-json", "orjson", "ormsgpack", "msgpack", "marshal", "pickle")

# How a target names a contender: the call a reader knows.
CALLS = {
    "vorn-compact": "compact `vorn.dumps`",
    "vorn-plain": "plain `vorn.dumps(compact=False)`",
    "msgspec-msgpack": "msgspec.msgpack",
    "msgspec-json": "msgspec.json",
    "orjson": "orjson",
    "ormsgpack": "ormsgpack",
    "msgpack": "msgpack",
    "marshal": "marshal",
    "pickle": "pickle",
}


@dataclass
class Target:
    text: str
    met: bool | None  # None: could not be measured
    detail: str


@dataclass
class Measured:
    """One document of one direction: its name, "corpus" or "table", and ratio(mine, to)."""

    name: str
    kind: str
    ratio: Callable[[str, str], float | None]


def faster_on_each(text: str, docs: list[Measured], mine: str, peer: str, tables: bool = True) -> Target:
    """Met when `mine` took less time than `peer` on every document given (`tables`: the record
    tables among them)."""
    values = [(d.name, d.ratio(mine, peer)) for d in docs]
    known = [(n, v) for n, v in values if v is not None]
    if not known:
        return Target(text, None, "not measured")
    worst = max(known, key=lambda x: x[1])
    failing = [(n, v) for n, v in known if v >= 1.0]
    detail = f"worst {worst[1]:.3f}× ({worst[0]})"
    if failing:
        detail += "; missed on " + ", ".join(f"{n} {v:.3f}×" for n, v in failing)
    missing = [n for n, v in values if v is None]
    if missing:
        detail += "; not measured on " + ", ".join(missing)
    if tables and not any(d.kind == "table" for d in docs):
        detail += "; no record table in this run"
    return Target(text, not failing and not missing, detail)


def mean_at_most(text: str, docs: list[Measured], mine: str, peer: str, limit: float) -> Target:
    """Met when the geometric mean of mine/peer over the corpus files is at most `limit`."""
    corpus = [d for d in docs if d.kind == "corpus"]
    ratios = [d.ratio(mine, peer) for d in corpus]
    if not ratios or any(x is None for x in ratios):
        return Target(text, None, "not measured")
    mean = math.exp(sum(math.log(x) for x in ratios if x is not None) / len(ratios))
    return Target(text, mean <= limit, f"{mean:.3f}× over {len(ratios)} file{'s' if len(ratios) > 1 else ''}")


def issue30_targets(decoded: list[Measured], encoded: list[Measured]) -> list[Target]:
    corpus_only = [d for d in encoded if d.kind == "corpus"]
    compact, plain, msgspec = "vorn-compact", "vorn-plain", "msgspec-msgpack"
    out = [
        mean_at_most(f"{ISSUE}, encode: {CALLS[compact]} ≤ 1.0 × msgspec.msgpack encode time, geometric mean over "
                     "the corpus", encoded, compact, msgspec, 1.0),
    ]
    out += [
        faster_on_each(f"{ISSUE}, encode: {CALLS[compact]} faster than {call} on every corpus file and both record "
                       "tables", encoded, compact, peer)
        for peer, call in (("orjson", "orjson.dumps"), ("ormsgpack", "ormsgpack.packb"))
    ]
    out += [
        mean_at_most(f"{ISSUE}, encode: {CALLS[plain]} ≤ 0.9 × msgspec.msgpack encode time, geometric mean over "
                     "the corpus", encoded, plain, msgspec, 0.9),
        faster_on_each(f"{ISSUE}, encode: {CALLS[plain]} faster than msgspec.msgpack on every corpus file",
                       corpus_only, plain, msgspec, tables=False),
    ]
    out += [
        faster_on_each(f"{ISSUE}, decode: compact VORN faster than {CALLS[peer]} on every corpus file and both "
                       "record tables", decoded, compact, peer)
        for peer in DECODE_PEERS
    ]
    return out


def targets_section(title: str, targets: list[Target], notes: list[str] | None = None) -> str:
    lines = [f"### {title} (ratios of medians in this run)", ""]
    for target in targets:
        mark = {True: "met", False: "MISSED", None: "n/a"}[target.met]
        lines.append(f"- **{mark}**: {target.text}: {target.detail}")
    return "\n".join(lines + (notes or []))


def targets_json(targets: list[Target]) -> list[dict[str, Any]]:
    return [{"target": t.text, "met": t.met, "detail": t.detail} for t in targets]
