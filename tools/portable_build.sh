#!/usr/bin/env bash
# Compiles the three extension modules with each compiler given, with `char`
# unsigned (as on aarch64), -Wpedantic (no compiler extension outside
# src/foundation/compiler.h) and shadowing warnings (MSVC's /W4 reports a
# name that hides a member, which g++ and clang do not by default), warnings
# as errors. A build only: the suite runs with the wheel's own build elsewhere.
#
#   tools/portable_build.sh [COMPILER...]      (default: g++ clang++-14)
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=build/venv-portable
[ $# -gt 0 ] || set -- g++ clang++-14

for cxx in "$@"; do
  if ! command -v "$cxx" >/dev/null; then
    if [ "$cxx" = clang++-14 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq clang-14 >/dev/null
    else
      echo "portable_build.sh: $cxx not found" >&2
      exit 2
    fi
  fi
done

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/pip" install -q --disable-pip-version-check 'cmake>=3.26' 'ninja>=1.10'

PYEXE=$("$PYTHON" -c 'import sys; print(sys.executable)')
for cxx in "$@"; do
  dir="build/portable-$cxx"
  log="$dir.log"
  mkdir -p "$dir"
  case "$cxx" in
    clang*) shadow=-Wshadow-all ;;  # -Wshadow leaves out constructor parameters
    *) shadow=-Wshadow ;;
  esac
  flags="-funsigned-char -Wpedantic $shadow"
  if ! { "$VENV/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$VENV/bin/ninja" \
           -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
           -DVORN_WERROR=ON -DPython_EXECUTABLE="$PYEXE" &&
         "$VENV/bin/cmake" --build "$dir"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "portable_build.sh: $cxx failed ($flags -Werror)" >&2
    exit 1
  fi
  echo "portable_build.sh: $cxx builds warning-free with $flags"
done
