"""The benchmark's summary table, and its results file (RESULTS.md and the chart, on request).

RESULTS.md is tracked and README.md shows its chart and summary, so a run
writes them only when asked (`--write-results`), and writes no path of the
machine it ran on: a file in the repository is named relative to it.
"""

from __future__ import annotations

import math
import re
import sys
from pathlib import Path, PureWindowsPath
from typing import Any, Callable

from documents import REPO_DIR

RESULTS_NAME = "RESULTS.md"
CHART_NAME = "benchmark.png"

_INTRO = """\
# Benchmark results

Written by `python bench/bench.py --write-results` (bench/README.md says what is measured
and how); the run's date, machine, versions and settings are below. Times are of that
machine; on a shared one they move from run to run, ratios less than absolute times.
"""


def shown_path(path: str | Path) -> str:
    """`path` as a report may print it: from `site-packages` when installed (a virtual
    environment's own folders say nothing of the code), else relative to the repository when
    inside it, else its last two parts."""
    path = Path(path)
    parts = path.parts
    if "site-packages" in parts:
        return "/".join(parts[parts.index("site-packages"):])
    try:
        return path.resolve().relative_to(REPO_DIR).as_posix()
    except ValueError:
        pass
    return "/".join(parts[-2:])


# An absolute path: "/" and at least two names, or a drive letter; not inside a word, a
# relative path or a URL.
_ABSOLUTE = re.compile(r"(?<![\w/.:~-])/[\w.+~@-]+(?:/[\w.+~@-]*)+|\b[A-Za-z]:\\[^\s`'\"()|,;]+")


def scrub_paths(text: str) -> str:
    """`text` with every absolute path written as `shown_path` writes it, so that no report
    (an error message in its notes included) names a folder of the machine it ran on."""

    def shown(match: re.Match[str]) -> str:
        found = match.group()
        if found[1:2] == ":":
            return "/".join(PureWindowsPath(found).parts[-2:])
        return shown_path(found)

    return _ABSOLUTE.sub(shown, text)


def _geomean(ratios: list[float | None]) -> float | None:
    """The geometric mean, when every document has its ratio."""
    if not ratios or any(x is None for x in ratios):
        return None
    return math.exp(sum(math.log(x) for x in ratios if x is not None) / len(ratios))


def summary_table(reports: list[Any], names: list[str], encode_reports: list[Any],
                  encoder_names: list[str], fmt_ratio: Callable, markdown_table: Callable) -> str | None:
    """One row per contender: the chart's three panels as geometric means over the corpus
    (None without corpus files)."""
    corpus = [r for r in reports if r.doc.kind == "corpus"]
    if not corpus:
        return None
    encoded = [e for e in encode_reports if e.kind == "corpus"]

    def size_ratio(report: Any, name: str) -> float | None:
        mine, json = report.results.get(name), report.results.get("json")
        if mine is None or json is None or not mine.size or not json.size:
            return None
        return mine.size / json.size

    rows = []
    for name in names + [n for n in encoder_names if n not in names]:
        decode = _geomean([r.ratio(name) for r in corpus]) if name in names else None
        encode = _geomean([e.ratio(name) for e in encoded]) if name in encoder_names else None
        size = _geomean([size_ratio(r, name) for r in corpus]) if name in names else None
        rows.append([name, fmt_ratio(decode), fmt_ratio(encode), fmt_ratio(size)])
    return (
        f"### Summary: geometric means over {len(corpus)} corpus file{'s' if len(corpus) > 1 else ''}\n\n"
        + markdown_table(["contender", "decode time / marshal.loads", "encode time / msgpack.packb",
                          "size / compact JSON"], rows)
        + "\n\nRatios of medians; lower is faster or smaller."
    )


def write_results(folder: Path, report: str, chart: Callable[[Path], None]) -> Path:
    """Writes `folder`/RESULTS.md (the report under a short introduction) and the chart
    beside it, which the file shows by its relative name. Returns the file's path."""
    folder.mkdir(parents=True, exist_ok=True)
    parts = [_INTRO]
    try:
        chart(folder / CHART_NAME)
        parts.append(f"![decode and encode ratios]({CHART_NAME})\n")
    except ImportError as error:
        print(f"no chart: {error}; pip install '.[bench]'", file=sys.stderr)
    parts.append(report + "\n")
    path = folder / RESULTS_NAME
    path.write_text("\n".join(parts), encoding="utf-8")
    return path
