"""Writes the fuzzers' seed corpora into three folders of OUTPUT_DIR:

- `short/`: documents of up to 4 KiB (the first pass of the decoder and Arrow targets),
- `large/`: documents of 4 KiB to 64 KiB, hostile ones among them (their second pass),
- `programs/`: programs of the encoder target's stack machine (`value_machine.Machine`).

The documents are every byte string in the test tables, the document catalogue of the
robustness tests, encodings of varied values by `vorn.dumps`, and documents that once hurt the
Arrow path; the programs build values that once made the encoders disagree or crash.

    python fuzz/make_seeds.py OUTPUT_DIR
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
SHORT_LEN = 4096
MAX_LEN = 65536


def from_tests():
    if any((ROOT / "python" / "vorn").glob("_native*.so")):
        sys.path.insert(0, str(ROOT / "python"))  # the encoder built in the work tree, else the installed one
    sys.path.insert(0, str(TESTS))
    import catalogue

    yield from (data for _, data in catalogue.ALL)
    yield from catalogue.from_test_tables(MAX_LEN)


def varied_values():
    yield None
    yield [0, 1, -1, 127, 128, 2**63 - 1, -(2**63), 1.5, -0.0, 1e300, "", "a", "ab", "é€😀"]
    yield {"id": 1, "name": "ab", "tags": ["x", "y"], "nested": {"k": [None, True, False]}}
    yield [{"a": i, "b": f"s{i % 3}", "c": i % 2 == 0, "d": i / 4} for i in range(12)]
    yield [{"a": i} if i % 2 else {"b": [i]} for i in range(9)]
    yield [[1, 2, 3]] * 3
    yield [True, False] * 20
    yield list(range(-50, 50, 7))
    yield [x / 100 for x in range(-300, 300, 37)]
    yield ["red", "green", "blue", "red", "red"] * 4
    yield [{"o": {"p": i, "q": [i]}} for i in range(5)]
    # Arrow tables written back: null struct members and null list items.
    yield [{"s": {"a": None, "b": 1}}, {"s": {"a": None, "b": 2}}]
    yield [{"l": [None, None]}, {"l": [None]}]
    yield {"data": {"rows": [{"id": i, "v": [i, None], "o": {"x": None}} for i in range(4)]}}
    # A key with NUL, which Arrow's field names cannot hold.
    yield [{"a\x00x": 1, "a\x00y": 2}, {"a\x00x": 3, "a\x00y": 4}]
    # Own keys per row: sparse columns, each with a bitmap of every row (large), and as many
    # Arrow columns as rows.
    yield [{"a": i, "b": i, f"k{i}": i} for i in range(300)]
    yield [{f"k{i}": i} for i in range(5000)]
    # A record in two rows of many: its members sized for every row.
    rows: list[dict] = [{"a": i % 100} for i in range(30000)]
    rows[0]["r"] = rows[1]["r"] = {f"k{j}": j for j in range(1000)}
    yield rows
    # One long text in every row: copied into each cell.
    yield [{"s": "x" * 20000, "i": i % 100} for i in range(20000)]


def hand_made():
    """Documents `vorn.dumps` does not write."""
    import catalogue as c

    # A dictionary column whose entries all refer to one long text.
    text = c.long_string("t" * 16384)
    yield c.doc(c.typed(2, c.dict_col([text] + [c.string_ref(0)] * 15000, 0, 14000)))
    # A path that passes an anchor.
    yield c.doc(c.lst(c.anchor(c.obj((c.string("rows"), c.lst(c.obj((c.string("a"), c.integer(1))))))), c.ref(0)))


def from_encoder():
    try:
        from vorn import dumps  # type: ignore[attr-defined]
    except ImportError:
        return
    for value in varied_values():
        try:
            yield dumps(value)
        except Exception as exc:  # noqa: BLE001
            print(f"make_seeds: encoder refused {value!r:.60}: {exc}", file=sys.stderr)


def programs():
    sys.path.insert(0, str(ROOT / "fuzz"))
    import value_machine as t
    from value_machine import EDGE_INTS, FLOATS, OP_NAMES, SUBCLASSES, WORDS, assemble

    def sub(kind: type) -> int:
        return next(kinds.index(kind) for kinds in SUBCLASSES.values() if kind in kinds)

    word = WORDS.index
    for index in range(len(OP_NAMES)):  # every operation once, over a few values
        yield assemble(("small_int", 130), ("word", word("ab")), ("dict", 1), 0, (OP_NAMES[index], 3), ("list", 3))
    # Lies the encoders must not believe: an int of 2**70 in range, a NaN that is finite, a str
    # whose encode and len lie, a list of 2**31 items, a key that claims to be an identifier.
    yield assemble(("edge_int", EDGE_INTS.index(2**70)), ("subclass", sub(t.LyingInt)), ("list", 1))
    yield assemble(("float", FLOATS.index(float("inf"))), ("subclass", sub(t.LyingFloat)))
    yield assemble(("word", word("naïve")), ("subclass", sub(t.LyingStr)), ("none", 0), ("list", 2))
    yield assemble(("bool", 1), ("small_int", 3), ("list", 2), ("subclass", sub(t.LyingLenList)))
    yield assemble(("word", word("a b")), ("subclass", sub(t.LyingStr)), ("edge_int", EDGE_INTS.index(2**64)),
                   ("dict", 1), 0xF0)
    yield assemble(("small_int", 1), ("word", word("id")), ("dict", 2), 0, 3,
                   ("subclass", sub(t.ReversedItems)), ("records", 3), 0)
    # Values for `default`: chains, one that raises, one that empties a list met before.
    yield assemble(("small_int", 5), ("opaque", 2), ("word", word("ab")), ("opaque", 0x80), ("list", 2))
    yield assemble(("small_int", 5), ("list", 1), ("mutator", 0), ("list", 2))
    # Record lists that become tables: dense, sparse, with a key of each row's own.
    for mode in (0, 1, 4, 5, 6, 0x31):
        yield assemble(("small_int", 1), ("word", word("s0")), ("float", 5), ("dict", 3), 1, 2, 4,
                       ("records", 40), mode)
    yield assemble(("small_int", 0), ("small_int", 0), ("dict", 2), 1, 2, ("records", 255), 6)
    # A tuple of 25 records, the last holding a lone surrogate, in a dict that a finalizer empties.
    yield assemble(("small_int", 1), ("word", word("ab")), ("dict", 2), 1, 3, ("records", 24), 4,
                   ("word", word("\ud800")), ("dict", 1), 4, ("append", 0), ("tuple", 0x80), ("finalizer", 0),
                   ("dict", 1), 4)
    # A nest deeper than the decoder reads, a container that contains itself.
    yield assemble(("none", 0), ("nest", 5))
    yield assemble(("small_int", 1), ("list", 1), ("self", 0), ("list", 1))


def write(folder: Path, items) -> int:
    folder.mkdir(parents=True, exist_ok=True)
    written = 0
    for data in items:
        target = folder / hashlib.sha1(data).hexdigest()
        if not target.exists():
            target.write_bytes(data)
            written += 1
    return written


def main(out: Path) -> None:
    documents = [data for data in [*from_tests(), *hand_made(), *from_encoder()] if len(data) <= MAX_LEN]
    short = write(out / "short", (data for data in documents if len(data) <= SHORT_LEN))
    large = write(out / "large", (data for data in documents if len(data) > SHORT_LEN))
    made = write(out / "programs", programs())
    print(f"make_seeds: {short} short and {large} large documents, {made} programs in {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
