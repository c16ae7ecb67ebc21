# Cross-compiling for Linux aarch64 with Debian's cross g++ (tools/aarch64.sh).
# VORN_AARCH64_ROOT names the folder where Debian's arm64 Python headers are
# unpacked: Python.h includes <aarch64-linux-gnu/python3.11/pyconfig.h> from there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
if(DEFINED ENV{VORN_AARCH64_ROOT})
  set(CMAKE_CXX_FLAGS_INIT "-isystem $ENV{VORN_AARCH64_ROOT}/usr/include")
endif()
