"""Every Python sample of README.md runs as written, each alone in a fresh interpreter."""

from __future__ import annotations

import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
# (README line of the block's first line, the block)
SAMPLES = [
    (README.count("\n", 0, found.start(1)) + 1, found.group(1))
    for found in re.finditer(r"^```python\n(.*?)^```", README, re.M | re.S)
]
OPTIONAL = ("pyarrow", "polars", "pandas", "duckdb")  # in the test extra, so CI runs every sample


def test_readme_has_samples() -> None:
    assert len(SAMPLES) >= 6


@pytest.mark.parametrize(("line", "sample"), SAMPLES, ids=[f"README.md:{line}" for line, _ in SAMPLES])
def test_sample_runs(line: int, sample: str, tmp_path: Path) -> None:
    for module in OPTIONAL:
        if module in sample and importlib.util.find_spec(module) is None:
            pytest.skip(f"needs {module}")
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    completed = subprocess.run([sys.executable, "-c", sample], cwd=tmp_path, capture_output=True, text=True,
                               timeout=120)
    first = sample.splitlines()[0]
    assert completed.returncode == 0, f"README.md:{line} ({first}) failed:\n{completed.stderr}"
    left = sorted(p.name for p in tmp_path.iterdir() if p.name != "examples")
    assert not left, f"README.md:{line} ({first}) left {left} behind"
