"""Memory, in bytes, that hostile documents make the decoder hold before they fail. Counting allocations
cannot see one allocation of a gigabyte, so each document runs in a child under an address-space cap
and reports tracemalloc's peak beside its (message, offset)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

import catalogue as d
from support import HEADER, varint

# The cap is RLIMIT_AS above /proc's count of mapped pages: Linux only (no /proc on macOS, no resource on Windows).
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs Linux's RLIMIT_AS and /proc")

SIZES = (4096, 16384, 65536)
PER_BYTE = 1024  # traced peak allowed per input byte

CHILD = textwrap.dedent(
    """
    import json, resource, sys, tracemalloc
    import vorn_native
    data = sys.stdin.buffer.read()
    # The cap sits a fixed margin above what the interpreter has mapped so far.
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    cap = mapped + int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    tracemalloc.start()
    try:
        vorn_native.loads_binary(data)
        out = {"kind": "value"}
    except vorn_native.VornError as exc:
        out = {"kind": "error", "message": exc.message, "offset": exc.offset}
    except MemoryError:
        out = {"kind": "MemoryError"}
    out["peak"] = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(json.dumps(out))
    """
)


def decode_capped(data: bytes, margin: int = 512 << 20) -> dict:
    proc = subprocess.run([sys.executable, "-c", CHILD, str(margin)], input=data, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
    return json.loads(proc.stdout)


def names(count: int) -> list[str]:
    return [format(i, "x") for i in range(count)]


def claim_the_rest(size: int, head: bytes, tail: bytes, *, after: bytes = b"", fill: bytes = b"\xff") -> tuple[bytes, int]:
    """`head`, a row count of 8 per remaining byte, `after`, `tail`, then `fill` up to `size` bytes.
    Also the offset of `tail`'s first byte."""
    rest = size - len(HEADER) - len(head) - 4 - len(after) - len(tail)
    start = HEADER + head + varint(8 * rest) + after
    return start + tail + fill * rest, len(start)


def table_bomb(tag: bytes, keys: int, size: int) -> tuple[bytes, tuple[str, int]]:
    """A row or columnar table of `keys` columns and 8 rows per remaining byte whose first column is broken."""
    if tag == b"\x09":
        data, at = claim_the_rest(size, tag + d.keys(*names(keys)), b"\xff")
        return data, ("bad column kind", at)
    data, at = claim_the_rest(size, tag + d.keys(*names(keys)), b"\x02")
    return data, ("bad presence flag", at + 1)


def record_bomb(keys: int, size: int) -> tuple[bytes, tuple[str, int]]:
    """A typed list of records: an ObjectColumn of `keys` keys whose first member is broken."""
    data, at = claim_the_rest(size, b"\x0c", b"\xff", after=b"\x05" + d.keys(*names(keys)))
    return data, ("bad column kind", at)


def nested_record_bomb(keys: int, size: int) -> tuple[bytes, tuple[str, int]]:
    """A one-column row table whose column is such an ObjectColumn."""
    data, at = claim_the_rest(size, b"\x09" + d.keys("a"), b"\xff", after=b"\x05" + d.keys(*names(keys)))
    return data, ("bad column kind", at)


def list_tower(size: int) -> tuple[bytes, tuple[str, int]]:
    """512 nested lists, each claiming every byte that is left: the innermost runs out of input."""
    body = bytearray()
    for _ in range(512):
        body += b"\x07" + varint(size - len(HEADER) - len(body) - 4)
    body += b"\x00" * (size - len(HEADER) - len(body))
    return HEADER + bytes(body), ("truncated input", size)


def typed_list_tower(size: int) -> bytes:
    """Typed lists of plain values, each first item another one claiming 8 items per byte left."""
    body = bytearray()
    while len(body) < size // 2:
        body += b"\x0c" + varint(8 * (size - len(HEADER) - len(body) - 8)) + b"\x00"
    return HEADER + bytes(body) + b"\xff" * (size - len(HEADER) - len(body))


# The document of the report that found the prefilled rows: 1,000 one-byte and
# two-byte ShortString keys, 8,000 rows, and a first column kind of 0xff.
REPORTED = HEADER + b"\x09" + d.keys(*names(1000)) + b"\xc0\x3e" + b"\xff" * 1000

BOMBS = [
    *(pytest.param(*table_bomb(tag, keys, size), id=f"{kind}-{keys}-keys-{size}")
      for tag, kind in ((b"\x09", "row-table"), (b"\x0d", "column-table"))
      for size in SIZES for keys in (3, 6, size // 8)),
    *(pytest.param(*build(keys, size), id=f"{name}-{keys}-keys-{size}")
      for build, name in ((record_bomb, "records"), (nested_record_bomb, "records-in-table"))
      for size in SIZES for keys in (3, 6, size // 8)),
    *(pytest.param(*list_tower(size), id=f"list-tower-{size}") for size in SIZES),
    pytest.param(REPORTED, ("bad column kind", 3735), id="reported"),
]


@pytest.mark.parametrize(("data", "expected"), BOMBS)
def test_broken_first_column_costs_at_most_a_kilobyte_per_input_byte(data: bytes, expected: tuple[str, int]) -> None:
    outcome = decode_capped(data)
    assert (outcome["kind"], outcome.get("message"), outcome.get("offset")) == ("error", *expected)
    assert outcome["peak"] <= PER_BYTE * len(data), f"{outcome['peak']:,} bytes traced for {len(data):,} input bytes"


def test_typed_list_towers_cost_their_bytes_not_their_counts() -> None:
    # Each level claims 8 items per remaining byte; only the first one can be paid for.
    data = typed_list_tower(65536)
    outcome = decode_capped(data)
    assert outcome["kind"] == "error" and outcome["message"] == "decoded size too large"
    assert outcome["peak"] <= 128 * len(data)


def test_valid_table_within_the_limits_is_untouched_by_the_cap() -> None:
    # A table of the bombs' shape that is valid: 6 Booleans columns of 8 rows per byte.
    rows = 8 * 8192
    data = HEADER + d.row_table(names(6), rows, *(b"\x04" + b"\xa5" * (rows // 8) for _ in range(6)))
    assert decode_capped(data)["kind"] == "value"


@pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                    reason="AddressSanitizer aborts instead of failing an allocation past the cap")
def test_the_cap_bites() -> None:
    # A margin far too small for the reported document's old appetite ends in MemoryError.
    data = HEADER + b"\x0c" + varint(1 << 20) + b"\x04" + b"\xff" * (1 << 17)
    assert decode_capped(data, margin=4 << 20)["kind"] == "MemoryError"


# loads_arrow: documents of a few KiB whose columns would take gigabytes. The output budget (256 bytes per
# input byte plus 32 MiB) refuses them before their buffers are made; the Arrow buffers held at the most
# (`buffer_memory`) stay within it.

ARROW_CHILD = textwrap.dedent(
    """
    import json, resource, sys, tracemalloc
    import vorn
    from vorn import _arrow
    data = sys.stdin.buffer.read()
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    cap = mapped + int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    _arrow.buffer_memory(True)
    tracemalloc.start()
    try:
        out = {"kind": "table", "rows": vorn.loads_arrow(data, **json.loads(sys.argv[2])).num_rows}
    except vorn.OutputTooLarge as exc:
        out = {"kind": "OutputTooLarge", "column": exc.column, "budget": exc.budget}
    except MemoryError:
        out = {"kind": "MemoryError"}
    except TypeError as exc:
        out = {"kind": "TypeError", "column": str(exc)}
    out["traced"] = tracemalloc.get_traced_memory()[1]
    out["buffers"] = _arrow.buffer_memory(False)[1]
    print(json.dumps(out))
    """
)

LONG = "x" * 65536


def dictionary_references(entries: int, text: str = LONG) -> bytes:
    """One row of a dictionary column of a long text and `entries` references to it."""
    return HEADER + d.row_table(["s"], 1, d.dict_col([d.long_string(text)] + [d.string_ref(0)] * entries, 0))


def members_for_absent_rows(bitmap_bytes: int, keys: int) -> bytes:
    """A columnar table of 8 rows per bitmap byte whose one column covers none of them: an object column
    of `keys` DeltaIntegers members, each with a slot for every row."""
    body = b"\x01" + bytes(bitmap_bytes) + d.object_col(names(keys), *[b"\x01"] * keys)
    return HEADER + d.column_table(["o"], 8 * bitmap_bytes, body)


def members_under_one_bit(bitmap_bytes: int, keys: int) -> bytes:
    """The same with its last row present and Values members holding None: placing that one item walks
    the whole bitmap, once per member."""
    body = b"\x01" + bytes(bitmap_bytes - 1) + b"\x80" + d.object_col(names(keys), *[d.values_col(d.none())] * keys)
    return HEADER + d.column_table(["o"], 8 * bitmap_bytes, body)


def cells_of_references(rows: int, form: str, text: str = LONG) -> bytes:
    """`rows` cells of one long text, sent once and referred to after: Values cells of a row table, dicts
    of a list, or the indexes of a dictionary column (for strings="plain")."""
    first, refs = d.long_string(text), [d.string_ref(0)] * (rows - 1)
    if form == "values":
        return HEADER + d.row_table(["s"], rows, d.values_col(first, *refs))
    if form == "dicts":
        return HEADER + d.lst(*(d.obj((d.string("s"), cell)) for cell in [first, *refs]))
    return HEADER + d.row_table(["s"], rows, d.dict_col([first], *[0] * rows))


def keys_of_their_own(rows: int) -> bytes:
    """A list of dicts, each with a key no other has: as many columns as rows."""
    import vorn

    return vorn.dumps([{f"k{i}": i} for i in range(rows)], compact=False)


def sparse_records(rows: int, keys: int) -> bytes:
    """What vorn.dumps writes for `rows` rows of which two hold a record of `keys` keys."""
    import vorn

    value = [{"id": i} for i in range(rows)]
    value[1]["r"] = value[-2]["r"] = {f"k{j}": j for j in range(keys)}
    return vorn.dumps(value)


def long_names(levels: int, text: str = LONG) -> bytes:
    """A typed list of one record, object columns `levels` deep, each named by one long text (sent once)."""
    body = d.bool_col(1)
    for level in range(levels):
        key = d.long_string(text) if level == levels - 1 else d.string_ref(0)
        body = b"\x05\x01" + key + body
    return HEADER + d.typed(1, body)


ARROW_BOMBS = [
    # (document, loads_arrow options, outcome, start of the column named)
    pytest.param(dictionary_references(1000), {}, "OutputTooLarge", "s", id="dictionary-of-references"),
    pytest.param(dictionary_references(33000), {}, "TypeError", "vorn: column 's': its dictionary holds more than 2 GiB",
                 id="dictionary-past-2-GiB"),
    pytest.param(members_for_absent_rows(8192, 2000), {}, "OutputTooLarge", "o.", id="members-for-absent-rows"),
    pytest.param(sparse_records(100_000, 1000), {}, "OutputTooLarge", "r.", id="dumped-sparse-records"),
    pytest.param(members_under_one_bit(8192, 10_000), {}, "OutputTooLarge", "o.", id="members-under-one-bit"),
    *(pytest.param(cells_of_references(20_000, form), {"strings": "plain"} if form == "plain" else {},
                   "OutputTooLarge", "s", id=f"{form}-of-references") for form in ("values", "dicts", "plain")),
    pytest.param(keys_of_their_own(10_000), {}, "OutputTooLarge", "", id="keys-of-their-own"),
    pytest.param(long_names(300), {}, "table", None, id="long-names-nested"),
]


@pytest.mark.parametrize(("data", "options", "kind", "column"), ARROW_BOMBS)
def test_arrow_output_stays_within_its_budget(data: bytes, options: dict, kind: str, column: str | None) -> None:
    import vorn_native

    vorn_native.loads_binary(data)  # valid, and decoded as ever
    proc = subprocess.run([sys.executable, "-c", ARROW_CHILD, str(512 << 20), json.dumps(options)], input=data,
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
    outcome = json.loads(proc.stdout)
    budget = 256 * len(data) + (32 << 20)
    assert outcome["kind"] == kind and outcome.get("budget", budget) == budget, outcome
    assert column is None or outcome["column"].startswith(column), outcome
    assert outcome["buffers"] <= budget, f"{outcome['buffers']:,} bytes of buffers for {len(data):,} input bytes"
    assert outcome["traced"] <= PER_BYTE * len(data), f"{outcome['traced']:,} bytes traced"


ENCODE_CHILD = textwrap.dedent(
    """
    import itertools, json, resource, sys, tracemalloc
    from vorn import _native, pure

    class LongList(list):
        def __len__(self):  # list() would size itself by this: 16 GiB for two items
            return 2**31

    class LongPairs(dict):
        def items(self):  # a pair that never ends
            return LongList([LongList(["a", 1]), itertools.count()])

    VALUES = {"len": {"l": LongList([1, 2]), "t": (LongList([3]),)}, "pair": [LongPairs()]}
    with open("/proc/self/statm") as statm:
        cap = int(statm.read().split()[0]) * resource.getpagesize() + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    out = []
    for encode in (_native.dumps, pure.dumps):
        tracemalloc.start()
        try:
            got = encode(VALUES[sys.argv[1]]).hex()
        except Exception as exc:
            got = f"{type(exc).__name__}: {exc}"
        out.append([got, tracemalloc.get_traced_memory()[1]])
        tracemalloc.stop()
    print(json.dumps(out))
    """
)


@pytest.mark.parametrize(
    "case, expected",
    [("len", "0f010802416c0702818241740701070183"), ("pair", "ValueError: too many values to unpack (expected 2)")],
)
def test_encoders_read_subclasses_by_their_iterators_not_their_lengths(case: str, expected: str) -> None:
    # A list subclass's __len__ sizes nothing, and a pair of items() is read to its third value, no further.
    proc = subprocess.run([sys.executable, "-c", ENCODE_CHILD, case], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
    for got, peak in json.loads(proc.stdout):
        assert got == expected
        assert peak < 1 << 20
