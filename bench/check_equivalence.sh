#!/usr/bin/env bash
# Checks that two builds clean audio alike: the same noise flags in every frame of every channel,
# and every output sample within 1e-6 of the input's peak.
#
#   bench/check_equivalence.sh [--threads "N..."] BASE-BUILD NEW-BUILD [FILE...]
#
# BASE-BUILD and NEW-BUILD are CMake build folders (each with bin/hushmark and the plug-in). The
# comparison covers
#   - the generated cases of `hushmark_equivalence suite` (the shapes of input the test suite
#     gives the engine: random segment lengths, overlaps, thresholds, rates, short frames);
#   - the hushmark demo's noisy example, and every FILE (e.g. the bench/compare_peers.sh input):
#     for each build, `hushmark denoise --float --threshold 5` cleans it, hushmark_equivalence
#     runs the same job on the engine and records the flags, and its samples must equal the
#     program's exactly (so the flags are those of the program's own run). With --threads, the
#     new build's program runs once for each thread count given (0: the machine's cores), and
#     each of its outputs must equal the dump exactly.
# A build folder without bin/hushmark_equivalence (one without the benchmarks) gets one compiled
# from this checkout's bench/equivalence_dump.cpp against that build's own engine and frame
# assembly libraries and its own source headers; that needs an engine with the band table
# (bandEdgesAt, kBandShapes), so an older build must bring its own tool.
# Exit code 0 when every comparison holds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
threads=""
if [ "${1:-}" = --threads ]; then threads=$2; shift 2; fi
[ $# -ge 2 ] || { echo "usage: check_equivalence.sh [--threads \"N...\"] BASE-BUILD NEW-BUILD [FILE...]" >&2; exit 2; }
base=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool_of() {  # the equivalence program of build $1, compiled if the build has none
  local build=$1
  if [ -x "$build/bin/hushmark_equivalence" ]; then echo "$build/bin/hushmark_equivalence"; return; fi
  local source
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  local tool="$work/equivalence-$(basename "$build")"
  c++ -std=c++20 -O2 -fno-fast-math -ffp-contract=off -I"$source" "$here/equivalence_dump.cpp" \
    "$build/plugin/libhushmark_plugin.a" "$build/engine/libhushmark_engine.a" -lsndfile -o "$tool"
  echo "$tool"
}
baseTool=$(tool_of "$base")
newTool=$(tool_of "$new")

status=0
echo "== generated cases"
"$baseTool" suite "$work/suite-base.dump"
"$newTool" suite "$work/suite-new.dump"
"$newTool" compare "$work/suite-base.dump" "$work/suite-new.dump" || status=1

# denoise PROGRAM ARGS...: one run of the program, whose status 3 (written, but a channel came out
# unchanged for want of noise) is an output to compare like any other.
denoise() {
  local program=$1 result=0
  shift
  "$program" denoise "$@" || result=$?
  [ "$result" -eq 0 ] || [ "$result" -eq 3 ] || { echo "check_equivalence: $program failed ($result)" >&2; exit 1; }
}

"$new/bin/hushmark" demo "$work/demo" >/dev/null
for file in "$work/demo/noisy.wav" "$@"; do
  echo "== $file"
  for side in base new; do
    if [ "$side" = base ]; then build=$base tool=$baseTool; else build=$new tool=$newTool; fi
    # The threshold named: the dump runs the plug-in's default, 5, and the program's own default
    # (auto) would choose another.
    denoise "$build/bin/hushmark" "$file" -o "$work/out-$side.wav" --float -f -q --threshold 5
    "$tool" file "$file" "$work/$side.dump"
    "$tool" program "$work/$side.dump" "$work/out-$side.wav" || status=1
  done
  for n in $threads; do
    echo "-- new build, --threads $n"
    option=(--threads "$n")
    [ "$n" = 0 ] && option=()  # the program's default: the machine's cores
    denoise "$new/bin/hushmark" "$file" -o "$work/out-threads.wav" --float -f -q --threshold 5 "${option[@]}"
    "$newTool" program "$work/new.dump" "$work/out-threads.wav" || status=1
  done
  "$newTool" compare "$work/base.dump" "$work/new.dump" || status=1
done
exit $status
