#!/usr/bin/env bash
# Produces the Linux build's results that the Windows run is compared with.
#   linux_reference.sh SOURCE-DIR WORK-DIR [PLUGIN.so]
# Without PLUGIN.so it builds the Linux plug-in from SOURCE-DIR in WORK-DIR/build with the
# native compiler (HUSHMARK_NATIVE_CXX, default g++). It then builds the reference host and
# writes WORK-DIR/input.raw, reference-newfile.raw and reference-replace.raw.
set -euo pipefail
source_dir=$1 work=$2 plugin=${3:-}
native_cxx=${HUSHMARK_NATIVE_CXX:-g++}
mkdir -p "$work"
if [ -z "$plugin" ]; then
  # A native build inside a cross build: drop the cross build's compiler settings.
  env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
    cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$native_cxx" \
      -DHUSHMARK_BUILD_TESTS=OFF -DHUSHMARK_BUILD_CLI=OFF -DHUSHMARK_BUILD_BENCH=OFF -DHUSHMARK_FUZZ=OFF >"$work/configure.log"
  cmake --build "$work/build" --target hushmark_vst -j"${HUSHMARK_JOBS:-4}"
  plugin="$work/build/lib/vst/hushmark.so"
fi
"$native_cxx" -std=c++20 -O2 -Wall -Wextra -I"$source_dir" "$source_dir/tests/windows/linux_reference.cpp" \
  -ldl -o "$work/hushmark_linux_reference"
"$work/hushmark_linux_reference" "$plugin" "$work"
