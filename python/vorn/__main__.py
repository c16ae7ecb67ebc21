"""Command line: convert between VORN documents and JSON.

    vorn decode IN [-o OUT] [--indent N] [--lines]   VORN to JSON
    vorn encode IN.json [-o OUT] [--plain] [--lines] JSON to VORN
    vorn --version

`-` stands for standard input or output (the default output; `encode` writes
to a terminal only when `-o -` asks for it). `--lines` reads JSON lines into
one list (`encode`) or writes the items of a top-level list one per line
(`decode`). Exit status: 0 on success, 1 when the input cannot be converted or
a file cannot be read or written in full (a message on standard error, for a
VORN document with a hex dump around the failing offset; a closed pipe ends
quietly), 2 for bad usage. Inputs of 50 MiB and more show their progress on
standard error when it is a terminal.
"""

from __future__ import annotations

import argparse
import json
import os
import stat
import sys
from typing import Any, BinaryIO, Iterator, NoReturn, Sequence

from vorn_native import VornError, loads_binary

from vorn import dumps

PROG = "vorn"
PROGRESS_FROM = 50 << 20
"""Inputs of this many bytes and more show progress on a terminal."""
_CHUNK = 8 << 20
_MAGIC = b"\x0f\x01"
_TERMINAL_HINT = "name a file with -o FILE (-o - writes it anyway)"
_JSON_HINT = "this looks like JSON: `vorn encode` turns JSON into VORN"
_VORN_HINT = "this looks like a VORN document: `vorn decode` turns VORN into JSON"


class _Failure(Exception):
    """A failure the user can cause: its text is printed as is, exit status 1."""


class _Progress:
    """What a long run is doing, on one line of standard error, when that is a terminal."""

    def __init__(self, size: int) -> None:
        self.on = size >= PROGRESS_FROM and sys.stderr.isatty()

    def show(self, text: str) -> None:
        if self.on:
            sys.stderr.write(f"\r{PROG}: {text}\x1b[K")
            sys.stderr.flush()

    def done(self) -> None:
        if self.on:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def hex_dump(data: bytes, offset: int, context: int = 16) -> str:
    """The rows of 16 bytes around `offset`, with a caret under that byte.

    An offset at the end of the input is marked just past the last byte.
    """
    first = max(0, offset - context) // 16 * 16
    end = max(min(len(data), offset + context + 1), offset + 1)
    lines = []
    for start in range(first, end, 16):
        chunk = data[start : start + 16]
        hexes = " ".join(f"{b:02x}" for b in chunk)
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        lines.append(f"  {start:08x}  {hexes:<47}  |{text}|")
        if start <= offset < start + 16:
            lines.append(" " * (12 + 3 * (offset - start)) + "^^")
    if offset >= len(data):
        lines.append(f"  (offset {offset} is the end of the input)")
    return "\n".join(lines)


def _size(file: BinaryIO) -> int:
    """The size of a regular file, 0 for anything else (a pipe, a terminal)."""
    try:
        info = os.fstat(file.fileno())
    except (OSError, ValueError):
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def _read_from(file: BinaryIO) -> tuple[bytes, _Progress]:
    progress = _Progress(_size(file))
    if not progress.on:
        return file.read(), progress
    total, chunks, done = _size(file), [], 0
    while chunk := file.read(_CHUNK):
        chunks.append(chunk)
        done += len(chunk)
        progress.show(f"reading {done >> 20} of {total >> 20} MiB")
    return b"".join(chunks), progress


def _read(path: str) -> tuple[bytes, _Progress]:
    if path == "-":
        return _read_from(sys.stdin.buffer)
    try:
        with open(path, "rb") as file:
            return _read_from(file)
    except OSError as error:
        raise _Failure(f"{PROG}: cannot read {path}: {error.strerror or error}") from None


def _write_all(out: BinaryIO, data: bytes, progress: _Progress) -> None:
    # A write to a pipe whose reader went away may take only part of the
    # data and say so, rather than fail: the rest is written again, and
    # that write fails.
    view = memoryview(data)
    while view:
        written = out.write(view[:_CHUNK])
        if not written:
            raise OSError(0, "the output took no more bytes")
        view = view[written:]
        progress.show(f"writing {(len(data) - len(view)) >> 20} of {len(data) >> 20} MiB")
    out.flush()


def _write(path: str, data: bytes, progress: _Progress) -> None:
    try:
        if path == "-":
            _write_all(sys.stdout.buffer, data, progress)
        else:
            with open(path, "wb") as file:
                _write_all(file, data, progress)
    except BrokenPipeError:
        raise
    except OSError as error:
        where = "standard output" if path == "-" else path
        raise _Failure(f"{PROG}: cannot write {where}: {error.strerror or error}") from None
    finally:
        progress.done()


def _refuse_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not a JSON number and cannot be encoded")


def _looks_like_json(data: bytes) -> bool:
    head = data.lstrip(b" \t\r\n\xef\xbb\xbf")[:1]
    return head in (b"{", b"[", b'"')


def _json(value: Any, indent: int | None) -> str:
    separators = (",", ": ") if indent is not None else (",", ":")
    try:
        return json.dumps(value, ensure_ascii=False, indent=indent, separators=separators)
    except RecursionError:
        raise _Failure(f"{PROG}: the decoded value nests too deeply to be written as JSON") from None


def decode(source: str, target: str, indent: int | None, lines: bool = False) -> None:
    """Decode the VORN document at `source` and write it as JSON to `target`."""
    data, progress = _read(source)
    progress.show("decoding")
    try:
        value = loads_binary(data)
    except VornError as error:
        progress.done()
        hint = ""
        if error.offset == 0 and _looks_like_json(data):
            hint = f"\n  ({_JSON_HINT})"
        raise _Failure(f"{error}\n{hex_dump(data, error.offset)}{hint}") from None
    if lines:
        if not isinstance(value, list):
            progress.done()
            raise _Failure(f"{PROG}: --lines needs a document that holds a list, not a {type(value).__name__}")
        text = "".join(_json(item, None) + "\n" for item in value)
    else:
        text = _json(value, indent) + "\n"
    _write(target, text.encode("utf-8"), progress)


def _json_lines(data: bytes) -> Iterator[Any]:
    for number, line in enumerate(data.splitlines(), 1):
        if line.strip():
            try:
                yield json.loads(line, parse_constant=_refuse_constant)
            except ValueError as error:
                raise ValueError(f"line {number}: {error}") from None


def encode(source: str, target: str | None, plain: bool, lines: bool = False) -> None:
    """Encode the JSON document at `source` and write it as VORN to `target`
    (None: standard output, unless it is a terminal)."""
    if target is None:
        if sys.stdout.isatty():
            raise _Failure(f"{PROG}: not writing binary VORN to a terminal: {_TERMINAL_HINT}")
        target = "-"
    data, progress = _read(source)
    progress.show("reading JSON")
    try:
        value = list(_json_lines(data)) if lines else json.loads(data, parse_constant=_refuse_constant)
    except RecursionError:
        progress.done()
        raise _Failure(f"{PROG}: invalid JSON: nests too deeply to be read") from None
    except ValueError as error:  # JSONDecodeError, UnicodeDecodeError, NaN, huge ints
        progress.done()
        hint = f"\n  ({_VORN_HINT})" if data.startswith(_MAGIC) else ""
        raise _Failure(f"{PROG}: invalid JSON: {error}{hint}") from None
    progress.show("encoding")
    try:
        document = dumps(value, compact=not plain)
    except (TypeError, ValueError, OverflowError) as error:
        progress.done()
        raise _Failure(f"{PROG}: cannot encode: {error}") from None
    _write(target, document, progress)


def _parser() -> argparse.ArgumentParser:
    import vorn

    parser = argparse.ArgumentParser(prog=PROG, description="Convert between VORN documents and JSON.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {vorn.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    dec = commands.add_parser("decode", help="decode a VORN document to JSON")
    dec.add_argument("input", metavar="IN", help="VORN document, or - for standard input")
    dec.add_argument("-o", "--output", metavar="OUT", default="-", help="JSON output (default: standard output)")
    layout = dec.add_mutually_exclusive_group()
    layout.add_argument("--indent", metavar="N", type=_indent, help="indent JSON by N spaces (default: one line)")
    layout.add_argument("--lines", action="store_true", help="write the items of a top-level list one per line")
    enc = commands.add_parser("encode", help="encode a JSON document as VORN")
    enc.add_argument("input", metavar="IN.json", help="JSON document, or - for standard input")
    enc.add_argument("-o", "--output", metavar="OUT", help="VORN output (default: standard output, not a terminal)")
    enc.add_argument("--plain", action="store_true", help="write only plain values, lists and objects")
    enc.add_argument("--lines", action="store_true", help="read JSON lines: one document holding the list of them")
    return parser


def _indent(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a count of spaces: {text!r}")
    return value


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args: Any = _parser().parse_args(argv)
    try:
        if args.command == "decode":
            decode(args.input, args.output, args.indent, args.lines)
        else:
            encode(args.input, args.output, args.plain, args.lines)
    except _Failure as failure:
        print(failure, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away: nothing to say, and nothing more to flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
