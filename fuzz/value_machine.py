"""The encoder target's values: a small stack machine (`Machine`) builds one from the fuzz input,
and `base` gives what the encoders must write for it. `assemble` writes programs for
make_seeds.py.
"""

from __future__ import annotations

import collections
import math
import os
import struct
import sys

INT_MIN, INT_MAX = -(2**63), 2**63 - 1
MAX_DEPTH = 512

# base() and same() recurse once or twice per level of values nested up to 600 deep.
sys.setrecursionlimit(5000)

# Checks, subclasses and machine operations named in FUZZ_SKIP (comma-separated) are left out:
# a long run can look past a fault that is known and open.
SKIP = set(os.environ.get("FUZZ_SKIP", "").split(","))

# Subclasses, some of whose overrides lie. The encoders read base values (a dict
# subclass through items(), a list or tuple subclass through its iterator), so the lies about
# len, comparisons, encode, isidentifier, __int__ or __float__ must change nothing.


class D(dict):
    pass


class ReversedItems(dict):
    def items(self):
        return list(reversed(list(dict.items(self))))


class LyingLenDict(dict):
    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())


class MutatingItems(dict):  # grows while it is read: its value is not stable
    def items(self):
        dict.__setitem__(self, f"n{dict.__len__(self)}", 1)
        return dict.items(self)


class L(list):
    pass


class ReversedList(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class LyingLenList(list):
    def __len__(self):
        return 2**31

    def __getitem__(self, index):
        return None


class T(tuple):
    pass


class LyingLenTuple(tuple):
    def __len__(self):
        return 0


class S(str):
    pass


class LyingStr(str):
    def encode(self, *args, **kwargs):
        return b"lie"

    def __len__(self):
        return 0

    def isidentifier(self):
        return not str.isidentifier(self)

    def isascii(self):
        return True

    def __str__(self):
        return "lie"

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class I(int):  # noqa: E742
    pass


class LyingInt(int):
    """Claims to be in range and to be 0."""

    def __le__(self, other):
        return True

    __ge__ = __lt__ = __gt__ = __le__

    def __int__(self):
        return 0

    __index__ = __int__

    def __eq__(self, other):
        return True

    __hash__ = int.__hash__


class F(float):
    pass


class LyingFloat(float):
    """Claims to be finite and to be 1.0."""

    def __sub__(self, other):
        return 0.0

    def __float__(self):
        return 1.0

    def __repr__(self):
        return "1.0"

    def __eq__(self, other):
        return True

    __hash__ = float.__hash__


SUBCLASSES = {
    dict: [D, ReversedItems, LyingLenDict, collections.OrderedDict, MutatingItems],
    list: [L, ReversedList, LyingLenList],
    tuple: [T, LyingLenTuple],
    str: [S, LyingStr],
    int: [I, LyingInt],
    float: [F, LyingFloat],
}
# A class named in FUZZ_SKIP is left out too.
SUBCLASSES = {base: [kind for kind in kinds if kind.__name__ not in SKIP] or [kinds[0]]
              for base, kinds in SUBCLASSES.items()}
UNSTABLE = (MutatingItems,)


class Opaque:
    """A value for `default`: it gives `payload` after `hops` calls, or raises."""

    def __init__(self, payload, hops, raises=False, mutate=None):
        self.payload, self.hops, self.raises, self.mutate = payload, hops, raises, mutate

    def __repr__(self):  # refusals show it: the same for each build of the value
        return f"Opaque({self.hops})"


class DefaultRefused(Exception):
    pass


def default(value):
    if not isinstance(value, Opaque):
        raise DefaultRefused(f"no default for {type(value).__name__}")
    if value.raises:
        raise DefaultRefused(f"refused {value.hops}")
    if value.mutate is not None:
        value.mutate()
    if value.hops > 1:
        return Opaque(value.payload, value.hops - 1)
    return value.payload


class Finalizer:
    """Cyclic garbage whose finalizer empties a container of the value being encoded."""

    def __init__(self, target):
        self.target, self.cycle = target, self

    def __del__(self):
        if isinstance(self.target, (list, dict)):
            self.target.clear()


EDGE_INTS = [0, 1, -1, 63, 64, 127, 128, -64, -65, 255, 256, 2**31 - 1, 2**31, -(2**31), 2**53 - 1, 2**53,
             2**53 + 1, INT_MAX, INT_MIN, INT_MAX + 1, INT_MIN - 1, 2**64, 2**70, -(2**70)]
FLOATS = [0.0, -0.0, 0.5, 1.0, -1.5, 0.1, 1.25, 2.375, 3.14159, 100.0, 1e16, 2.0**53, 2.0**53 + 2, -(2.0**53),
          1e300, -1e300, 5e-324, 1.7976931348623157e308, math.nan, math.inf, -math.inf, 123456.789, 0.000001]
WORDS = ["", "a", "ab", "id", "name", "é", "€uro", "😀", "\ud800", "a\udfffb", "a b", "k\x00x", "1x", "class",
         "ab" * 70, "x" * 300, "id2", "s0", "s1", "s2", "\x7f", "naïve", "ключ", "日本"]


class Machine:
    """Runs a program: each byte picks an operation (byte % number of operations), and most take
    the next byte as their operand. Past the end every byte reads as 0."""

    def __init__(self, data: bytes):
        self.data, self.at, self.stack = data, 1, []
        self.stable = True  # no part mutates itself or others while it is read
        self.finalizers: list[int] = []
        self.use_default = bool(data[:1]) and data[0] & 1 == 1

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def pop(self):
        return self.stack.pop() if self.stack else None

    def take(self, count: int) -> list:
        count = min(count, len(self.stack))
        items = self.stack[len(self.stack) - count:]
        del self.stack[len(self.stack) - count:]
        return items

    def run(self):
        steps = 0
        while self.at < len(self.data) and steps < 4096:
            op = OPS[self.byte() % len(OPS)]
            operand = self.byte()
            if op.__name__[3:] not in SKIP:
                op(self, operand)
            steps += 1
        value = self.stack[0] if len(self.stack) == 1 else list(self.stack)
        if self.finalizers:
            targets = [value, *inner_containers(value)]
            targets += [item for outer in targets[1:] for item in inner_containers(outer)]
            for operand in self.finalizers:
                Finalizer(targets[operand % len(targets)])
        return value

    # The operations, in the order of OPS.
    def op_none(self, operand):
        self.stack.append(None)

    def op_bool(self, operand):
        self.stack.append(operand & 1 == 1)

    def op_small_int(self, operand):
        self.stack.append(operand - 128)

    def op_edge_int(self, operand):
        self.stack.append(EDGE_INTS[operand % len(EDGE_INTS)])

    def op_raw_int(self, operand):
        raw = bytes([operand] + [self.byte() for _ in range(7)])
        self.stack.append(int.from_bytes(raw, "little", signed=operand & 1 == 0))

    def op_float(self, operand):
        self.stack.append(FLOATS[operand % len(FLOATS)])

    def op_raw_float(self, operand):
        raw = bytes([operand] + [self.byte() for _ in range(7)])
        self.stack.append(struct.unpack("<d", raw)[0])

    def op_word(self, operand):
        self.stack.append(WORDS[operand % len(WORDS)])

    def op_text(self, operand):
        # Code points from pairs of bytes: lone surrogates, non-ASCII, and emoji past 0xFFFF.
        chars = []
        for _ in range(operand % 12):
            low, high = self.byte(), self.byte()
            chars.append(chr(0x1F600 + low if high == 0xFF else low | high << 8))
        self.stack.append("".join(chars))

    def op_list(self, operand):
        self.stack.append(self.take(operand % 9))

    def op_tuple(self, operand):
        if operand & 0x80 and self.stack and type(self.stack[-1]) is list:
            self.stack.append(tuple(self.pop()))  # a list made by the other operations, as a tuple
        else:
            self.stack.append(tuple(self.take(operand % 9)))

    def op_dict(self, operand):
        result = {}
        for value in self.take(operand % 9):
            key_byte = self.byte()
            key = WORDS[key_byte % len(WORDS)]
            if key_byte >= 0xF0 and self.stack:  # a key from the stack: any type, or a str subclass
                key = self.pop()
                try:
                    hash(key)
                except TypeError:
                    key = repr(type(key))
            result[key] = value
        self.stack.append(result)

    def op_records(self, operand):
        """`operand` rows from the dict on top: values varied by row, keys left out in a
        pattern, and (mode bit 2) a key of each row's own, which makes sparse tables."""
        template = self.pop()
        if not isinstance(template, dict) or type(template) is not dict:
            template = {"a": template, "b": 0}
        mode = self.byte()
        rows = []
        for row in range(operand):
            record = {}
            for column, (key, value) in enumerate(template.items()):
                if mode & 1 and (row * 7 + column) % (2 + (mode >> 4)) == 0:
                    continue
                if mode & 4:
                    if type(value) is int:
                        value = value + row
                    elif type(value) is float:
                        value = value + row / 4
                    elif type(value) is str:
                        value = value + str(row % 3)
                record[key] = value
            if mode & 2:
                record[f"k{row}"] = row
            rows.append(record)
        self.stack.append(rows)

    def op_append(self, operand):
        """The top item appended to the list below it (or, with operand bit 0, put first)."""
        if len(self.stack) >= 2 and isinstance(self.stack[-2], list):
            item = self.pop()
            self.stack[-1].insert(0 if operand & 1 else len(self.stack[-1]), item)

    def op_dup(self, operand):
        if self.stack:
            self.stack.append(self.stack[-1 - operand % len(self.stack)])

    def op_nest(self, operand):
        value = self.pop()
        for _ in range([1, 2, 3, 510, 511, 512, 600][operand % 7]):
            value = [value]
        self.stack.append(value)

    def op_subclass(self, operand):
        value = self.pop()
        kinds = SUBCLASSES.get(type(value))
        if kinds is None:
            self.stack.append(value)
            return
        kind = kinds[operand % len(kinds)]
        if kind in UNSTABLE:
            self.stable = False
        self.stack.append(kind(value))

    def op_opaque(self, operand):
        hops = [1, 1, 2, 3, 63, 64, 65][operand % 7]
        self.stack.append(Opaque(self.pop(), hops, raises=operand & 0x80 == 0x80))

    def op_mutator(self, operand):
        """A value for `default` whose call changes a container built earlier."""
        containers = [item for item in self.stack if isinstance(item, (list, dict))]
        if not containers:
            return
        target = containers[operand % len(containers)]
        if isinstance(target, list):
            action = (lambda: target.append("late")) if operand & 0x80 else target.clear
        else:
            action = (lambda: target.__setitem__("late", 1)) if operand & 0x80 else target.clear
        self.stable = False
        self.stack.append(Opaque(None, 1, mutate=action))

    def op_self(self, operand):
        """A container that contains itself."""
        if self.stack and isinstance(self.stack[-1], list):
            self.stack[-1].append(self.stack[-1])
        elif self.stack and isinstance(self.stack[-1], dict):
            self.stack[-1]["self"] = self.stack[-1]

    def op_finalizer(self, operand):
        """Cyclic garbage made once the value is built, whose finalizer empties the value or a
        container in its first two levels."""
        self.finalizers.append(operand)


def inner_containers(value) -> list:
    if type(value) is dict:
        value = list(value.values())
    return [item for item in value if type(item) in (list, dict, tuple)] if type(value) in (list, tuple) else []


OPS = [getattr(Machine, name) for name in sorted(vars(Machine)) if name.startswith("op_")]
OP_NAMES = [op.__name__[3:] for op in OPS]


def assemble(*steps: tuple[str, int] | int, use_default: bool = True) -> bytes:
    """A program from (operation name, operand) pairs; bare ints are extra operand bytes."""
    out = bytearray([1 if use_default else 0])
    for step in steps:
        if isinstance(step, int):
            out.append(step)
        else:
            out += bytes([OP_NAMES.index(step[0]), step[1]])
    return bytes(out)


class Refused(Exception):
    """The value has no document: the encoders must refuse it."""


def base(value, use_default, depth=0, open_ids=()):
    """The value as the decoder gives it back, read as the encoders read it."""
    calls = 0
    while not (value is None or isinstance(value, (bool, int, float, str, list, tuple, dict))):
        if not use_default or calls == 64:
            raise Refused("unsupported")
        value = default(value)
        calls += 1
    if value is None or type(value) is bool:
        return value
    if isinstance(value, int):
        number = int.__int__(value)
        if not INT_MIN <= number <= INT_MAX:
            raise Refused("int range")
        return number
    if isinstance(value, float):
        number = float.__float__(value)
        if not math.isfinite(number):
            raise Refused("float")
        return int(number) if number.is_integer() and abs(number) < 2**53 else number
    if isinstance(value, str):
        return text(value)
    if id(value) in open_ids:
        raise Refused("contains itself")
    # Through an iterator: list() of a list subclass would size itself by the subclass's len().
    items = list(iter(value.items() if type(value) is not dict and isinstance(value, dict) else
                      dict.items(value) if isinstance(value, dict) else value))
    if depth >= MAX_DEPTH and items:
        raise Refused("too deep")
    inner = (*open_ids, id(value))
    if isinstance(value, dict):
        result = {}
        for key, item in items:
            if not isinstance(key, str):
                raise Refused("key type")
            result[text(key)] = base(item, use_default, depth + 1, inner)
        if len(result) != len(items):
            raise Refused("duplicate keys")
        return result
    return [base(item, use_default, depth + 1, inner) for item in items]


def text(value: str) -> str:
    value = str.__str__(value)
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("lone surrogate") from None
    return value


def same(a, b) -> bool:
    """Equal, with types and key order."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[key], b[key]) for key in a)
    if type(a) is list:
        return len(a) == len(b) and all(map(same, a, b))
    return a == b


def too_big(value, limit: int) -> bool:
    """Whether the value, its shared parts counted each time, has more than `limit` nodes."""
    pending, count = [value], 0
    while pending:
        item = pending.pop()
        count += 1
        if count > limit:
            return True
        if isinstance(item, dict):
            pending.extend(dict.values(item))
        elif isinstance(item, (list, tuple)):
            pending.extend(list.__iter__(item) if isinstance(item, list) else tuple.__iter__(item))
        elif isinstance(item, Opaque):
            pending.append(item.payload)
    return False
