#!/usr/bin/env bash
# Builds the wheel for Linux aarch64 on an x86_64 machine with Debian's cross
# g++, and runs tests with it on Debian's own arm64 CPython under qemu's user
# emulation (the interpreter's packages are unpacked into a folder, not
# installed: Debian cannot install python3.11:arm64 beside the amd64 one).
#
#   tools/aarch64.sh [pytest arguments...]   (default: the tests in AARCH64_TESTS)
#
# The wheel is left in build/aarch64/wheel/. Installs what it needs with
# apt-get when it runs as root (qemu-user-static, g++-aarch64-linux-gnu, the
# arm64 architecture); the test packages (pytest, hypothesis, pyarrow) are
# PyPI's aarch64 wheels, installed into a folder with pip --platform.
set -euo pipefail
cd "$(dirname "$0")/.."

WORK=$PWD/build/aarch64
ROOT=$WORK/root
PYTHON=${PYTHON:-python3}
# The decoder, encoder and Arrow tests: every reader, value, table and refusal,
# both encoders against each other, Arrow both ways. Left out: what tests the
# machine or the tools rather than the code (sweeps of leaks and allocation
# faults, threads, sub-interpreters, the command line, formatting, lint,
# typing, benchmark, dask), which emulation makes many times slower; and
# polars, whose tests pyarrow's already cover.
AARCH64_TESTS=(tests/test_primitives.py tests/test_values.py tests/test_objects.py
  tests/test_anchors.py tests/test_tables.py tests/test_module.py
  tests/test_attacks.py tests/test_memory_limits.py tests/test_mutations.py
  tests/test_encoder.py tests/test_native_encoder.py tests/test_encoder_properties.py
  tests/test_arrow.py tests/test_arrow_back.py)
ARM_PACKAGES=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11-dev
  libc6 zlib1g libexpat1 libssl3 libffi8 libgcc-s1 libstdc++6 libbz2-1.0 liblzma5 libuuid1)

took() { echo "aarch64.sh: $1 ($SECONDS s)"; }

# The cross compiler, qemu, and Debian's arm64 packages.
if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64-static >/dev/null ||
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "aarch64.sh: needs g++-aarch64-linux-gnu, qemu-user-static and dpkg's arm64 architecture" >&2
    exit 2
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture arm64
  apt-get update -qq
  apt-get install -y -qq qemu-user-static g++-aarch64-linux-gnu >/dev/null
fi
if [ ! -x "$ROOT/usr/bin/python3.11" ]; then
  rm -rf "$WORK/debs" "$ROOT"
  mkdir -p "$WORK/debs" "$ROOT"
  (cd "$WORK/debs" && apt-get download -qq "${ARM_PACKAGES[@]/%/:arm64}" 2>/dev/null)
  for deb in "$WORK"/debs/*.deb; do dpkg -x "$deb" "$ROOT"; done
fi
took "toolchain and arm64 CPython"

# The interpreter under emulation, as a program of its own: tests that start
# `sys.executable` start it too (qemu -0 sets the argv[0] it reports).
mkdir -p "$WORK/bin"
cat >"$WORK/bin/python3.11" <<WRAPPER
#!/bin/sh
exec qemu-aarch64-static -L "$ROOT" -0 "\$0" "$ROOT/usr/bin/python3.11" "\$@"
WRAPPER
chmod +x "$WORK/bin/python3.11"

# The wheel: cross-compiled against the arm64 headers, tagged for aarch64.
if [ ! -x "$WORK/venv/bin/python" ]; then
  "$PYTHON" -m venv "$WORK/venv"
fi
"$WORK/venv/bin/pip" install -q --disable-pip-version-check 'scikit-build-core>=0.11' 'cmake>=3.26' 'ninja>=1.10'
rm -rf "$WORK/wheel"
VORN_AARCH64_ROOT=$ROOT _PYTHON_HOST_PLATFORM=linux-aarch64 \
  "$WORK/venv/bin/pip" wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
  -w "$WORK/wheel" -Cbuild-dir="$WORK/build" \
  -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$PWD/tools/aarch64-toolchain.cmake" \
  -Ccmake.define.Python_INCLUDE_DIR="$ROOT/usr/include/python3.11" .
wheel=$(ls "$WORK"/wheel/vorn_native-*-cp310-abi3-linux_aarch64.whl)
took "built $(basename "$wheel")"

# The wheel and the test packages, for arm64 CPython 3.11.
rm -rf "$WORK/site"
"$WORK/venv/bin/pip" install -q --disable-pip-version-check --target "$WORK/site" \
  --platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 --platform linux_aarch64 \
  --python-version 3.11 --implementation cp --only-binary=:all: \
  'pytest>=7' 'pytest-timeout>=2' 'hypothesis>=6' 'pyarrow>=14' "$wheel"
took "installed"

export PYTHONPATH=$WORK/site PYTHONDONTWRITEBYTECODE=1
"$WORK/bin/python3.11" - "$WORK/site" <<'CHECK'
import platform, sys, vorn, vorn_native
assert platform.machine() == "aarch64", platform.machine()
for module in (vorn_native, vorn._native, vorn._arrow):
    assert module.__file__.startswith(sys.argv[1]) and module.__file__.endswith(".abi3.so"), module.__file__
assert vorn.loads(vorn.dumps([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])) == [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}]
print("aarch64.sh: the installed wheel's modules run on", platform.machine(), sys.version.split()[0])
CHECK
# qemu's user emulation does not apply RLIMIT_AS to the emulated process, so
# the one test that needs the cap to bite cannot run there.
if [ $# -eq 0 ]; then
  set -- "${AARCH64_TESTS[@]}" --deselect tests/test_memory_limits.py::test_the_cap_bites
fi
"$WORK/bin/python3.11" -m pytest -q -p no:cacheprovider "$@"
took "tests"
