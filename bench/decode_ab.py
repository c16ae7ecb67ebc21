#!/usr/bin/env python3
"""Two builds of the decoder timed against each other, and against the peers, in one process.

    decode_ab.py BUILD_A BUILD_B [DOC ...] [--seconds S] [--plain] [--rows N] [--peers]

BUILD_A and BUILD_B are folders that `pip install --target` filled (see
encode_ab.py). DOC: corpus file names (of ../shared/corpus/), paths, or
`records-dense` / `records-optional`; twitter.json by default.

Both builds' `vorn_native` modules are loaded side by side and decode the same
`vorn.dumps` bytes (compact, or plain with --plain), their calls interleaved
in short batches; the ratio of the medians, B over A, is what to read. Both
results are checked to equal each other first. With --peers, `marshal.loads`,
`pickle.loads`, and orjson, ormsgpack and msgspec's msgpack and JSON decoders
(when installed) run in the same rounds on their own encodings of the value,
and their medians over B's are printed (below 1: the peer is faster).
"""

from __future__ import annotations

import argparse
import gc
import json
import marshal
import pickle
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from documents import import_beside, named_document


def load_decoder(package: str, build: Path, room: Path) -> Any:
    """The `vorn_native` module in `build`, imported as `package.vorn_native`."""
    found = sorted(build.glob("vorn_native*.so"))
    if not found:
        sys.exit(f"{build}: no vorn_native*.so (build it there with pip install --target)")
    return import_beside(package, found[0], room)


def peers(value: Any) -> dict[str, Callable[[], Any]]:
    calls: dict[str, Callable[[], Any]] = {}
    data = marshal.dumps(value)
    calls["marshal"] = lambda: marshal.loads(data)
    pickled = pickle.dumps(value, protocol=5)
    calls["pickle"] = lambda: pickle.loads(pickled)
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    try:
        import orjson
        import ormsgpack
    except ImportError:
        pass
    else:
        calls["orjson"] = lambda: orjson.loads(text)
        packed_ormsgpack = ormsgpack.packb(value)
        calls["ormsgpack"] = lambda: ormsgpack.unpackb(packed_ormsgpack)
    try:
        import msgspec
    except ImportError:
        return calls
    packed = msgspec.msgpack.encode(value)
    unpack = msgspec.msgpack.Decoder().decode
    calls["msgspec.msgpack"] = lambda: unpack(packed)
    parse = msgspec.json.Decoder().decode
    calls["msgspec.json"] = lambda: parse(text)
    return calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_a", type=Path)
    parser.add_argument("build_b", type=Path)
    parser.add_argument("docs", nargs="*", default=["twitter.json"])
    parser.add_argument("--seconds", type=float, default=2.0, help="per document (default 2)")
    parser.add_argument("--plain", action="store_true", help="compact=False")
    parser.add_argument("--rows", type=int, default=100_000, help="of a generated table")
    parser.add_argument("--peers", action="store_true", help="also marshal, pickle and the others")
    args = parser.parse_args()
    import vorn

    with tempfile.TemporaryDirectory(prefix="decode_ab-") as room:
        sys.path.insert(0, room)
        a = load_decoder("build_a", args.build_a, Path(room))
        b = load_decoder("build_b", args.build_b, Path(room))
        sys.path.remove(room)
    for name in args.docs:
        value = named_document(name, args.rows)
        data = vorn.dumps(value, compact=not args.plain)
        if a.loads_binary(data) != b.loads_binary(data):
            sys.exit(f"{name}: the two builds decode different values")
        calls = {"A": lambda d=data: a.loads_binary(d), "B": lambda d=data: b.loads_binary(d)}
        if args.peers:
            calls.update(peers(value))
        start = time.perf_counter_ns()
        a.loads_binary(data)
        batch = max(1, min(10, int(2e6 / max(1, time.perf_counter_ns() - start))))
        times: dict[str, list[int]] = {key: [] for key in calls}
        gc.collect()
        gc.disable()
        try:
            end = time.perf_counter() + args.seconds
            while time.perf_counter() < end:
                for key, call in calls.items():
                    out = times[key]
                    for _ in range(batch):
                        t = time.perf_counter_ns()
                        call()
                        out.append(time.perf_counter_ns() - t)
        finally:
            gc.enable()
        medians = {key: statistics.median(t) / 1000 for key, t in times.items()}
        ma, mb = medians["A"], medians["B"]
        line = f"{Path(name).name:26s} A {ma:9.1f} us  B {mb:9.1f} us  B/A {mb / ma:.3f}"
        for key in calls:
            if key not in ("A", "B"):
                line += f"  {key} {medians[key] / mb:.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
