#!/usr/bin/env bash
# What choosing the threshold costs: `hushmark denoise --threshold auto` beside runs at fixed
# thresholds on the same file.
#
#   bench/auto_threshold_cost.sh [--hushmark PROGRAM] [--runs N] [--minutes M] [--snr DB] [--threads N]
#                                [--work DIR]
#
# Input: bench/make_speech_input.sh's file (stereo, 48 kHz, 16-bit speech under white noise at DB dB
# SNR, default 15), M minutes (default 10), made once in DIR (default /tmp/hushmark-auto-cost).
# Commands, each a whole job from the input to a 16-bit WAV output, in turn N times (default 5):
#   fixed-5      hushmark denoise IN -o OUT -f -q                    (the default threshold)
#   fixed-chosen hushmark denoise IN -o OUT -f -q --threshold T      (T: the value auto chose)
#   auto         hushmark denoise IN -o OUT -f -q --threshold auto
# With --threads N every command gets --threads N (default: the program's own choice, all cores).
# Prints every run, the medians of wall and CPU time, and auto's median over each fixed one (wall
# and CPU): the cost of choosing is auto - fixed-chosen (the analysing pass and the block sums).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hushmark="$here/../build/bin/hushmark"
runs=5
minutes=10
snr=15
work=/tmp/hushmark-auto-cost
threads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --hushmark) hushmark=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --snr) snr=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --threads) threads=(--threads "$2"); shift 2 ;;
    *) echo "auto_threshold_cost: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$hushmark" ] || { echo "auto_threshold_cost: no program at $hushmark" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "auto_threshold_cost: GNU time is missing (package time)" >&2; exit 1; }
mkdir -p "$work"
input="$work/speech-${minutes}min-${snr}dB.wav"
[ -s "$input" ] || "$here/make_speech_input.sh" "$input" "$minutes" "$snr"
out="$work/out.wav"
# The exact value from the JSON line (the summary rounds it to two decimals).
chosen=$("$hushmark" denoise "$input" -o "$out" -f -q --json "${threads[@]}" --threshold auto 2>/dev/null |
  sed -n 's/.*"threshold_db":\([^,}]*\).*/\1/p' || true)
[ -n "$chosen" ] || { echo "auto_threshold_cost: the program did not say which threshold it chose" >&2; exit 1; }
echo "input $input; auto chose $chosen dB"
echo "host  $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

table="$work/runs.tsv"
printf 'run\tcommand\twall_s\tcpu_s\n' >"$table"
for ((r = 1; r <= runs; r++)); do
  for name in fixed-5 fixed-chosen auto; do
    case "$name" in
      fixed-5) threshold=5 ;;
      fixed-chosen) threshold=$chosen ;;
      auto) threshold=auto ;;
    esac
    # Exit status 3: written, but some channel unchanged for want of noise (the default at low SNR).
    status=0
    /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$hushmark" denoise "$input" -o "$out" -f -q \
      "${threads[@]}" --threshold "$threshold" 2>/dev/null || status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || { echo "auto_threshold_cost: $name failed ($status)" >&2; exit 1; }
    read -r wall user sys < <(tail -n 1 "$work/time.txt")  # after "Command exited with ..." when status 3
    row=$(awk -v r="$r" -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "%d\t%s\t%.2f\t%.2f", r, n, w, u + s }')
    printf '%s\n' "$row" >>"$table"
    printf '%s\n' "$row"
  done
done

median() {  # median of column $2 for command $1
  awk -F'\t' -v c="$1" -v col="$2" 'NR > 1 && $2 == c { print $col }' "$table" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo
echo "medians over $runs runs (load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
for name in fixed-5 fixed-chosen auto; do
  printf '%-13s wall %6s s  cpu %6s s\n' "$name" "$(median "$name" 3)" "$(median "$name" 4)"
done
for col in 3 4; do
  awk -v a="$(median auto $col)" -v c="$(median fixed-chosen $col)" -v d="$(median fixed-5 $col)" \
    -v what="$([ $col -eq 3 ] && echo wall || echo CPU)" \
    'BEGIN { printf "auto / fixed-chosen %.2f, auto / fixed-5 %.2f (%s)\n", a / c, a / d, what }'
done
