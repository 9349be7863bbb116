#!/usr/bin/env bash
# Builds the 32-bit Windows plug-in, hushmark.dll, with mingw-w64 (Debian: g++-mingw-w64-i686).
#   scripts/build-win32.sh [BUILD-DIR]      default BUILD-DIR: build-win32
# The DLL lands in BUILD-DIR/lib/vst/hushmark.dll; it links the GCC and C++ runtimes in, so it
# needs nothing but Windows itself. `ctest --test-dir BUILD-DIR` then runs the Windows tests
# under Wine (wine, wine32:i386, xvfb, imagemagick).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-win32}
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
echo "built $build/lib/vst/hushmark.dll"
