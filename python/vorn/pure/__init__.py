"""The pure-Python VORN encoder: `dumps` turns JSON-like Python values into a document.

It is the readable definition of the output: the native encoder
(`vorn.dumps`) gives exactly its bytes and its errors. Its parts:

- `check`: the first pass, which refuses what cannot be written and copies
  the rest into a snapshot of base values;
- `writer`: the second pass, which writes the snapshot (`dumps`, `encode`,
  `Writer`);
- `tables` and `columns`: how a list of records becomes a table, and how a
  column is encoded;
- `wire`: the format's vocabulary as the encoder writes it.
"""

from __future__ import annotations

from vorn.pure.writer import dumps, encode

__all__ = ["dumps", "encode"]
