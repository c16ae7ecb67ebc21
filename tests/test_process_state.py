"""Each extension module's process state (interned names, the panic type, VornError, the hash key)
is made when the module is first executed. An allocation failure at any step of that execution
gives MemoryError and leaves nothing half made: the next execution makes the state whole, and the
module then raises the package's one VornError and finds duplicate keys with the keyed hash."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

import catalogue as d
from support import HEADER

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter has no allocation-failure hooks", allow_module_level=True)

# In a fresh process, before `vorn` is imported (which would make the states): execute the
# module from what its finder found, failing only allocation k, for k = 0, 1, ... until an execution succeeds.
CHILD = textwrap.dedent(r"""
    import importlib.machinery, importlib.util, json, sys
    import _testcapi

    name, data = sys.argv[1], bytes.fromhex(sys.argv[2])
    if name == "vorn_native":
        found = importlib.util.find_spec(name)
    else:
        import vorn_native  # the setups adopt its VornError
        package = importlib.util.find_spec("vorn").submodule_search_locations
        found = importlib.machinery.PathFinder.find_spec(name.split(".")[1], package)
        found.name = name
        assert "vorn" not in sys.modules
    failures = []
    for k in range(5000):
        module = importlib.util.module_from_spec(found)
        _testcapi.set_nomemory(k, k + 1)
        try:
            found.loader.exec_module(module)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            failures.append(type(exc).__name__)
            continue
        _testcapi.remove_mem_hooks()
        break
    loads = getattr(module, "loads_binary", None) or getattr(module, "loads", None)
    raised = None
    if loads is not None:
        import vorn_native
        try:
            loads(data)
        except vorn_native.VornError as exc:
            raised = exc.message
    print(json.dumps({"failures": failures, "raised": raised}))
""")

NAMES = [f"key{i:05d}" for i in range(40)]
DUPLICATE = HEADER + b"\x09" + d.keys(*NAMES, NAMES[7]) + b"\x01" + b"\x04\x01" * (len(NAMES) + 1)

MODULES = [
    ("vorn_native", "duplicate column 'key00007'"),
    ("vorn._native", "duplicate column 'key00007'"),
    ("vorn._arrow", None),  # no plain decode to call
]


@pytest.mark.parametrize(("name", "raised"), MODULES, ids=[m[0] for m in MODULES])
def test_state_made_whole_after_allocation_failures(name: str, raised: str | None) -> None:
    proc = subprocess.run([sys.executable, "-c", CHILD, name, DUPLICATE.hex()], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcome = json.loads(proc.stdout)
    # The state's memory, its six names and the panic type: eight allocations at least.
    assert len(outcome["failures"]) >= 8
    assert set(outcome["failures"]) == {"MemoryError"}
    assert outcome["raised"] == raised
