#!/usr/bin/env bash
# The whole `hushmark denoise` job beside SoX's noisered and FFmpeg's afftdn on the same file.
#
#   bench/compare_peers.sh [--hushmark PROGRAM] [--baseline PROGRAM] [--threads "N..."] [--runs N]
#                          [--minutes M] [--snr DB] [--work DIR]
#
# Input: bench/make_speech_input.sh's file (stereo, 48 kHz, 16-bit speech with pauses under
# white noise at DB dB SNR, default 15), M minutes long (default 10), made once in DIR and reused.
# At 15 dB the detector's default threshold finds no noise-only segment in this material, so
# hushmark analyses every frame and leaves the audio as it was; at 25 dB it cleans most frames,
# and the job runs every stage (estimation, attenuation, inverse transforms) as well.
# Commands, each a whole job from the input file to a 16-bit WAV output:
#   A  hushmark denoise IN -o OUT -f -q --threshold 5    (the plug-in's defaults); with --threads,
#      once per thread count given, as hushmark-tN (--threads N; 0 or "all": the program's
#      default, the machine's cores), and with --baseline the same command of another build as
#      "baseline" (its own default threads)
#   B  sox IN OUT noisered PROFILE 0.21                  (profile: sox IN -n trim 0 1.5 noiseprof
#                                                         PROFILE, made once and not timed)
#   C  ffmpeg -i IN -af afftdn OUT                       (defaults)
# run in turn A B C A B C ... N times (default 5), each under /usr/bin/time -v. Prints every
# run, then the medians of wall time, CPU time (user + system) and peak resident memory of each
# command, and the ratios of the medians of each hushmark command to the faster peer's and to
# the one-thread run's. The raw figures stay in DIR/runs.tsv.
#
# PROGRAM defaults to build/bin/hushmark of this checkout; it loads the plug-in installed beside
# it (../lib/vst/hushmark.so). Needs sox, ffmpeg, espeak-ng and GNU time (scripts/setup --bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hushmark="$here/../build/bin/hushmark"
baseline=""
threads=""
runs=5
minutes=10
snr=15
work=/tmp/hushmark-peers
while [ $# -gt 0 ]; do
  case "$1" in
    --hushmark) hushmark=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --snr) snr=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "compare_peers: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$hushmark" ] || { echo "compare_peers: no program at $hushmark" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "compare_peers: GNU time is missing (package time)" >&2; exit 1; }
for tool in sox ffmpeg; do
  command -v "$tool" >/dev/null || { echo "compare_peers: $tool is missing (scripts/setup --bench)" >&2; exit 1; }
done

mkdir -p "$work"
input="$work/speech-${minutes}min-${snr}dB.wav"
[ -s "$input" ] || "$here/make_speech_input.sh" "$input" "$minutes" "$snr"
profile="$work/noise.prof"
sox "$input" -n trim 0 1.5 noiseprof "$profile"

names=()
hushmarks=()
if [ -z "$threads" ]; then hushmarks=(hushmark); fi
for n in $threads; do [ "$n" = all ] && n=0; hushmarks+=("hushmark-t$n"); done
[ -n "$baseline" ] && hushmarks+=(baseline)
names=("${hushmarks[@]}" sox ffmpeg)
command_of() {
  case "$1" in
    hushmark) echo "$hushmark" denoise "$input" -o "$work/out-hushmark.wav" -f -q --threshold 5 ;;
    hushmark-t0) echo "$hushmark" denoise "$input" -o "$work/out-hushmark.wav" -f -q --threshold 5 ;;
    hushmark-t*) echo "$hushmark" denoise "$input" -o "$work/out-hushmark.wav" -f -q --threshold 5 --threads "${1#hushmark-t}" ;;
    baseline) echo "$baseline" denoise "$input" -o "$work/out-baseline.wav" -f -q --threshold 5 ;;
    sox) echo sox "$input" "$work/out-sox.wav" noisered "$profile" 0.21 ;;
    ffmpeg) echo ffmpeg -nostdin -hide_banner -loglevel error -y -i "$input" -af afftdn "$work/out-ffmpeg.wav" ;;
  esac
}

table="$work/runs.tsv"
printf 'run\tcommand\twall_s\tcpu_s\tpeak_MiB\n' >"$table"
echo "input $input ($(soxi -d "$input"), $(soxi -c "$input") channels, $(soxi -r "$input") Hz)"
echo "host  $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %-12s %9s %9s %10s\n' run command wall_s cpu_s peak_MiB
for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    # hushmark's status 3 says the file was written but a channel came out unchanged, which is
    # what the default threshold does at 15 dB SNR; any other failure ends the benchmark.
    status=0
    # shellcheck disable=SC2046
    /usr/bin/time -v -o "$work/time.txt" $(command_of "$name") >/dev/null || status=$?
    if [ "$status" -ne 0 ] && { [ "$status" -ne 3 ] || [ "$name" = sox ] || [ "$name" = ffmpeg ]; }; then
      echo "compare_peers: $name failed with status $status" >&2
      exit 1
    fi
    row=$(awk -v run="$r" -v name="$name" '
      /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
      /User time/ { user = $NF } /System time/ { sys = $NF }
      /Maximum resident set size/ { rss = $NF / 1024 }
      END { printf "%d\t%s\t%.2f\t%.2f\t%.1f\n", run, name, wall, user + sys, rss }' "$work/time.txt")
    printf '%s\n' "$row" >>"$table"
    printf '%-4s %-12s %9s %9s %10s\n' $row
  done
done

median() {  # median of column $2 for command $1
  awk -F'\t' -v c="$1" -v col="$2" 'NR > 1 && $2 == c { print $col }' "$table" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo
echo "medians over $runs runs (load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-12s %9s %9s %10s\n' command wall_s cpu_s peak_MiB
declare -A med
for name in "${names[@]}"; do
  for col in 3 4 5; do med[$name,$col]=$(median "$name" "$col"); done
  printf '%-12s %9s %9s %10s\n' "$name" "${med[$name,3]}" "${med[$name,4]}" "${med[$name,5]}"
done
faster=$(awk -v s="${med[sox,3]}" -v f="${med[ffmpeg,3]}" 'BEGIN { print (s <= f ? "sox" : "ffmpeg") }')
pairs=()
for name in "${hushmarks[@]}"; do
  pairs+=("$name/$faster")
  [ "$name" != hushmark-t1 ] && [ -n "${med[hushmark-t1,3]:-}" ] && pairs+=("hushmark-t1/$name")
done
pairs+=(sox/ffmpeg)
echo
echo "ratios of the medians (the faster peer: $faster)"
printf '%-26s %8s %8s %9s\n' pair wall cpu peak_mem
for pair in "${pairs[@]}"; do
  a=${pair%/*} b=${pair#*/}
  awk -v p="$pair" -v w1="${med[$a,3]}" -v w2="${med[$b,3]}" -v c1="${med[$a,4]}" -v c2="${med[$b,4]}" \
      -v m1="${med[$a,5]}" -v m2="${med[$b,5]}" \
      'BEGIN { printf "%-26s %8.3f %8.3f %9.3f\n", p, w1 / w2, c1 / c2, m1 / m2 }'
done
