#!/usr/bin/env python3
"""Tables into a `pyarrow.Table`: `vorn.loads_arrow` against decoding to dicts first and against
pyarrow's own readers of the same rows (Arrow IPC stream, Parquet, JSON lines).

    python bench/arrow_bench.py [--rows 100000] [--repeat 7]

Prints the median milliseconds per read of the 100,000-row optional and dense order tables of
bench.py and of the dense one with a name column of mostly distinct short names (which the
encoder writes as plain strings, not a dictionary) and with a list<int64> and a struct column
(plain values too), the peak memory of loads_arrow (traced Python
allocations plus its raw column buffers) against the size of the buffers it returns; then the way
back, `vorn.dumps` of the pyarrow table (and of a polars frame of it) against `vorn.dumps` of its
rows and a Parquet write, with the traced peak of `vorn.dumps(table)` against its output; and
whether the targets are met.
"""

from __future__ import annotations

import argparse
import gc
import io
import json
import random
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc
import pyarrow.json
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).resolve().parent))
import documents
import vorn
from vorn import _arrow

import vorn_native


def with_names(doc: documents.Document) -> documents.Document:
    """`doc` (the dense table) with a twelfth column of about 95% distinct short names."""
    rng = random.Random(7)
    first = ["ada", "bo", "cy", "dee", "eli", "fay", "gus", "hal", "ivy", "jo", "kai", "lu", "max",
             "ned", "oz", "pia", "quin", "rae", "sol", "tess", "uma", "vic", "wes", "xia", "yan", "zoe"]
    rows = [{**row, "name": f"{rng.choice(first)} {rng.randrange(400_000):x}"} for row in doc.value]
    return documents.Document(doc.name.replace("dense", "names"), rows, "table", dense=True)


def with_nested(doc: documents.Document) -> documents.Document:
    """`doc` (the dense table) with a list<int64> column of 0 to 4 tags and a struct column whose
    records differ in their keys (so both are written as plain values, not object columns)."""
    rng = random.Random(11)
    rows = []
    for row in doc.value:
        extra = {"w": rng.random(), "h": rng.randrange(1000)}
        if rng.random() < 0.3:
            extra["sizes"] = [rng.randrange(50) for _ in range(rng.randrange(3))]
        rows.append({**row, "tags": [rng.randrange(100) for _ in range(rng.randrange(5))], "extra": extra})
    return documents.Document(doc.name.replace("dense", "nested"), rows, "table", dense=True)


def median_ms(read, repeat: int) -> float:
    read()  # warm-up
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter_ns()
        result = read()
        times.append(time.perf_counter_ns() - start)
        del result
    return statistics.median(times) / 1e6


def arrow_peak(data: bytes) -> tuple[int, int]:
    """(peak bytes while loads_arrow runs, bytes of the buffers it returns)."""
    gc.collect()
    _arrow.buffer_memory(True)
    raw_before = _arrow.buffer_memory(False)[0]
    tracemalloc.start()
    table = vorn.loads_arrow(data)
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    raw_peak = _arrow.buffer_memory(False)[1] - raw_before
    returned = pa.table(table).get_total_buffer_size()
    return traced + raw_peak, returned


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", default="", help="only the tables whose name holds this text")
    args = parser.parse_args()
    pd = pl = None
    try:
        import pandas as pd
    except ImportError:
        pass
    try:
        import polars as pl
    except ImportError:
        pass
    results = {}
    tables = documents.generated_tables(args.rows)
    for doc in [*tables, with_names(tables[1]), with_nested(tables[1])]:
        if args.only not in doc.name:
            continue
        rows = doc.value
        data = vorn.dumps(rows)
        table = vorn.loads_arrow(data).to_pyarrow()
        ipc = io.BytesIO()
        with pa.ipc.new_stream(ipc, table.schema) as writer:
            writer.write_table(table)
        parquet = io.BytesIO()
        pq.write_table(table, parquet)
        lines = "".join(json.dumps(row) + "\n" for row in rows).encode()
        ipc_bytes, parquet_bytes = ipc.getvalue(), parquet.getvalue()
        readers = {
            "loads_arrow": lambda data=data: pa.table(vorn.loads_arrow(data)),
            "loads_binary + from_pylist": lambda data=data: pa.Table.from_pylist(vorn_native.loads_binary(data)),
            "arrow ipc stream": lambda b=ipc_bytes: pa.ipc.open_stream(b).read_all(),
            "parquet": lambda b=parquet_bytes: pq.read_table(pa.BufferReader(b)),
            "pyarrow.json (JSON lines)": lambda b=lines: pa.json.read_json(pa.BufferReader(b)),
        }
        if pd is not None:
            readers["loads_binary + pandas.DataFrame"] = lambda data=data: pd.DataFrame(vorn_native.loads_binary(data))
        if pl is not None:
            readers["polars.DataFrame(loads_arrow)"] = lambda data=data: pl.DataFrame(vorn.loads_arrow(data))
        times = {name: median_ms(read, args.repeat) for name, read in readers.items()}
        peak, returned = arrow_peak(data)
        # The way back: the same table written as VORN, and by Parquet.
        writers = {
            "vorn.dumps(table)": lambda t=table: vorn.dumps(t),
            "vorn.dumps(table.to_pylist())": lambda t=table: vorn.dumps(t.to_pylist()),
            "parquet write": lambda t=table: pq.write_table(t, io.BytesIO()),
        }
        if pl is not None:
            frame = pl.DataFrame(table)
            writers["vorn.dumps(polars frame)"] = lambda f=frame: vorn.dumps(f)
        writes = {name: median_ms(write, max(3, args.repeat // 2)) for name, write in writers.items()}
        tracemalloc.start()
        written = len(vorn.dumps(table))
        dumps_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        results[doc.name] = (times, peak, returned, writes, dumps_peak / written)
        print(f"\n{doc.name}: {len(data):,} bytes of VORN, {len(lines):,} of JSON lines")
        print("| reader | ms | x loads_arrow |\n|---|---:|---:|")
        for name, ms in times.items():
            print(f"| {name} | {ms:.2f} | {ms / times['loads_arrow']:.1f} |")
        print(f"loads_arrow peak {peak / 2**20:.1f} MiB for {returned / 2**20:.1f} MiB of buffers "
              f"({peak / returned:.2f}x)")
        print("| writer | ms | x vorn.dumps(table) |\n|---|---:|---:|")
        for name, ms in writes.items():
            print(f"| {name} | {ms:.2f} | {ms / writes['vorn.dumps(table)']:.1f} |")
        print(f"vorn.dumps(table) traced peak {dumps_peak / 2**20:.1f} MiB for {written / 2**20:.1f} MiB "
              f"of output ({dumps_peak / written:.1f}x)")
    print("\ntargets:")
    for name, (times, peak, returned, writes, dumps_ratio) in results.items():
        speedup = times["loads_binary + from_pylist"] / times["loads_arrow"]
        json_ratio = times["pyarrow.json (JSON lines)"] / times["loads_arrow"]
        parquet_ratio = times["loads_arrow"] / times["parquet"]
        print(f"- {name}: {speedup:.1f}x faster than loads_binary + from_pylist (target 30x: "
              f"{'met' if speedup >= 30 else 'missed'}); {parquet_ratio:.2f}x the time of parquet "
              f"(target 0.3x: {'met' if parquet_ratio <= 0.3 else 'missed'}); {json_ratio:.1f}x faster "
              f"than pyarrow.json ({'met' if json_ratio > 1 else 'missed'}); peak {peak / returned:.2f}x "
              f"the buffers (target 1.5x: {'met' if peak <= 1.5 * returned else 'missed'})")
        back = writes["vorn.dumps(table.to_pylist())"] / writes["vorn.dumps(table)"]
        parquet_back = writes["parquet write"] / writes["vorn.dumps(table)"]
        print(f"  back: vorn.dumps(table) {back:.1f}x faster than dumps(to_pylist()) (target 20x: "
              f"{'met' if back >= 20 else 'missed'}); parquet write takes {parquet_back:.2f}x its time "
              f"(target above 1: {'met' if parquet_back > 1 else 'missed'}); traced peak {dumps_ratio:.1f}x the output "
              f"(target 2x: {'met' if dumps_ratio <= 2 else 'missed'})")
        if "polars.DataFrame(loads_arrow)" in times:
            polars_in = times["polars.DataFrame(loads_arrow)"] / times["loads_arrow"]
            polars_out = writes["vorn.dumps(polars frame)"] / writes["vorn.dumps(table)"]
            print(f"  polars: {polars_in:.2f}x and {polars_out:.2f}x the pyarrow times, in and out "
                  f"(target 1.2x: {'met' if max(polars_in, polars_out) <= 1.2 else 'missed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
