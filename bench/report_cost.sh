#!/usr/bin/env bash
# What `--report` adds to a run: the same job with and without the report, in alternating rounds,
# medians of the CPU time (user + system) and of the wall time.
#
#   bench/report_cost.sh BUILD [ROUNDS [INPUT.wav]]
#
# BUILD is a CMake build folder with bin/hushmark. Without INPUT the 10-minute stereo speech file
# of bench/make_speech_input.sh is made (SNR 25 dB). Each round runs, in turn: the plain job, the
# job with --report, and a dry run with --report (no audio written).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: report_cost.sh BUILD [ROUNDS [INPUT.wav]]" >&2; exit 2; }
program=$(cd "$1" && pwd)/bin/hushmark
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=${3:-}
if [ -z "$input" ]; then
  input=$work/speech.wav
  "$here/make_speech_input.sh" "$input" 10 25 >&2
fi

measure() {  # measure NAME ARGS...: appends "cpu wall" to $work/NAME
  local name=$1; shift
  /usr/bin/time -f "%U %S %e" -o "$work/time" "$program" denoise "$input" -q -f "$@"
  awk '{print $1 + $2, $3}' "$work/time" >> "$work/$name"
}

for ((r = 1; r <= rounds; r++)); do
  measure plain -o "$work/out.wav"
  measure report -o "$work/out.wav" --report "$work/report.html"
  measure dry -n --report "$work/report.html"
done

median() {  # median COLUMN FILE
  sort -g -k"$1","$1" "$2" | awk -v c="$1" '{v[NR] = $c} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
base_cpu=$(median 1 "$work/plain")
base_wall=$(median 2 "$work/plain")
printf '%-28s %10s %10s %12s\n' "job ($rounds rounds)" "CPU s" "wall s" "CPU vs plain"
for name in plain report dry; do
  cpu=$(median 1 "$work/$name")
  wall=$(median 2 "$work/$name")
  printf '%-28s %10.2f %10.2f %+11.1f%%\n' "$name" "$cpu" "$wall" "$(echo "100 * ($cpu - $base_cpu) / $base_cpu" | bc -l)"
done
echo "(plain: -o OUT; report: -o OUT --report R.html; dry: -n --report R.html)"
