#!/usr/bin/env bash
# The whole program gives the same bytes on every vector path the engine picks at load time.
#
#   tests/cli/every_vector_path.sh BUILD-DIR
#
# Runs BUILD-DIR/bin/hushmark natively (AVX-512 on a CPU that has it, else AVX2 or plain SSE2)
# and under qemu-x86_64 with an emulated CPU that has AVX2 but no AVX-512 (-cpu max) and one
# without AVX (-cpu qemu64), on the demo's noisy stereo file and on a six-channel file made from
# it, at the automatic threshold and at a fixed one, with one thread and with three, writing
# 32-bit float so that no quantisation hides a difference. Every output's samples (the float
# file's PEAK chunk carries the time it was written) and every chosen threshold must be the same
# as the native run's. Needs qemu-user and sox (scripts/setup --all).
set -euo pipefail

build=${1:?usage: every_vector_path.sh BUILD-DIR}
hushmark="$build/bin/hushmark"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$hushmark" demo "$work/demo" -q >/dev/null 2>&1
sox "$work/demo/noisy.wav" "$work/six.wav" remix 1 2 1v0.5 2v0.7 1,2 2v-0.8 rate -v 44100

cpus=(native max qemu64)
run() {  # run CPU INPUT NAME OPTIONS...
  local cpu=$1 input=$2 name=$3; shift 3
  local out="$work/$name.$cpu.wav"
  local -a launcher=()
  [ "$cpu" = native ] || launcher=(qemu-x86_64 -cpu "$cpu")
  "${launcher[@]}" "$hushmark" denoise "$input" -o "$out" --float --force -q --json "$@" \
    | grep -o '"threshold_db":[^,]*' > "$work/$name.$cpu.threshold"
  sox -V1 "$out" -t raw "$work/$name.$cpu.raw"
}

failures=0
for input in "$work/demo/noisy.wav" "$work/six.wav"; do
  base=$(basename "$input" .wav)
  for threads in 1 3; do
    for threshold in auto 5; do
      name="$base-t$threads-$threshold"
      for cpu in "${cpus[@]}"; do
        run "$cpu" "$input" "$name" --threads "$threads" --threshold "$threshold"
      done
      before=$failures
      for cpu in max qemu64; do
        if ! cmp -s "$work/$name.native.raw" "$work/$name.$cpu.raw"; then
          echo "FAIL $name: the output under -cpu $cpu differs from the native run's"; failures=$((failures + 1))
        elif ! cmp -s "$work/$name.native.threshold" "$work/$name.$cpu.threshold"; then
          echo "FAIL $name: under -cpu $cpu $(cat "$work/$name.$cpu.threshold"), natively $(cat "$work/$name.native.threshold")"
          failures=$((failures + 1))
        fi
      done
      [ "$failures" -ne "$before" ] || echo "$name: $(cat "$work/$name.native.threshold"), the same bytes on every CPU"
    done
  done
done
native_path="plain SSE2"
if grep -qw avx512f /proc/cpuinfo; then native_path=AVX-512; elif grep -qw avx2 /proc/cpuinfo; then native_path=AVX2; fi
echo "native vector path: $native_path; emulated: AVX2, plain SSE2"
[ "$failures" -eq 0 ]
