#!/usr/bin/env bash
# Peak memory and time of a whole `hushmark denoise` job against the length of the file, beside
# SoX's noisered and FFmpeg's afftdn on the same files, measured in the same run.
#
#   bench/memory_bench.sh [--hushmark PROGRAM] [--baseline PROGRAM] [--minutes "1 10 60 180"]
#                         [--threads N] [--work DIR] [--keep]
#
# Inputs (stereo, 48 kHz, 16-bit WAV, made in DIR, default a fresh folder under /tmp, and deleted
# at the end unless --keep):
#   speech-M     bench/make_speech_input.sh's speech with pauses at 25 dB SNR, M minutes for each
#                M of --minutes: the detector finds noise from the first frame on
#   nonoise-60   the same at 15 dB SNR, 60 minutes: the threshold of 5 dB finds no noise-only
#                segment anywhere, so every frame waits and comes out as it went in
#   lateright-60 speech-60 whose right channel holds steady white noise alone for its first 10
#                minutes: that channel finds its first noise only after 10 minutes, and the left
#                channel's finished output waits for it
#   deadright-60 speech-60 whose right channel is digital silence throughout (a dead input): its
#                frames are final at once, so the left channel's output does not wait for it
#   hissright-60 speech-60 whose right channel is steady white noise alone throughout (a live
#                input with nothing plugged in): it finds no noise, the left channel's output
#                waits for it to the end, and the queue keeps all but 4 MB of it in a temporary file
# Commands, each a whole job from the input file to a 16-bit WAV, one after the other under
# /usr/bin/time -v: hushmark denoise IN -o OUT -f -q --threshold 5 (the plug-in's default
# threshold, so that each file is the case it is named for: the program's automatic threshold
# finds noise in nonoise-60; with --threads N, --threads N too: the plug-in's memory grows with
# its threads), the --baseline program the same way if given, sox IN OUT noisered PROFILE 0.21 (profile from the first 1.5 s, not timed), and
# ffmpeg -i IN -af afftdn OUT. Prints a table of peak resident memory (MB) and wall time (s) per
# command and file, and seconds per minute of audio.
#
# Needs sox, ffmpeg, espeak-ng and GNU time (scripts/setup --bench). The machine may be shared:
# repeat a run before trusting small differences in time; peak memory does not depend on load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hushmark="$here/../build/bin/hushmark"
baseline=""
minutes="1 10 60 180"
threads=()
work=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hushmark) hushmark=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --threads) threads=(--threads "$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "memory_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$hushmark" ] || { echo "memory_bench: no program at $hushmark" >&2; exit 1; }
for tool in sox ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "memory_bench: $tool is missing (scripts/setup --bench)" >&2; exit 1; }
done
if [ -z "$work" ]; then work=$(mktemp -d /tmp/hushmark-memory.XXXXXX); fi
mkdir -p "$work"
if [ $keep -eq 0 ]; then trap 'rm -rf "$work"' EXIT; fi

make_inputs() {
  local m
  for m in $minutes 60; do
    [ -f "$work/speech-$m.wav" ] || "$here/make_speech_input.sh" "$work/speech-$m.wav" "$m" 25 >/dev/null
  done
  [ -f "$work/nonoise-60.wav" ] || "$here/make_speech_input.sh" "$work/nonoise-60.wav" 60 15 >/dev/null
  if [ ! -f "$work/lateright-60.wav" ]; then
    # Right channel: 10 minutes of steady white noise at the speech file's noise level, then the
    # speech file's own right channel from minute 10 on.
    sox -R -D -V1 "$work/speech-60.wav" "$work/left.wav" remix 1
    sox -R -D -V1 "$work/speech-60.wav" "$work/right-rest.wav" remix 2 trim 600
    sox -R -D -V1 -n -r 48000 -b 16 -c 1 "$work/right-head.wav" synth 600 whitenoise vol 0.02
    sox -R -D -V1 "$work/right-head.wav" "$work/right-rest.wav" "$work/right.wav"
    sox -R -D -V1 -M "$work/left.wav" "$work/right.wav" "$work/lateright-60.wav"
    rm -f "$work/left.wav" "$work/right.wav" "$work/right-rest.wav" "$work/right-head.wav"
  fi
  [ -f "$work/deadright-60.wav" ] || sox -R -D -V1 "$work/speech-60.wav" "$work/deadright-60.wav" remix 1 0
  if [ ! -f "$work/hissright-60.wav" ]; then
    sox -R -D -V1 "$work/speech-60.wav" "$work/left.wav" remix 1
    sox -R -D -V1 -n -r 48000 -b 16 -c 1 "$work/right.wav" synth 3600 whitenoise vol 0.02
    sox -R -D -V1 -M "$work/left.wav" "$work/right.wav" "$work/hissright-60.wav"
    rm -f "$work/left.wav" "$work/right.wav"
  fi
}

# measure NAME FILE MINUTES COMMAND...: one run; prints "NAME FILE MINUTES WALL PEAK-KB".
measure() {
  local name=$1 file=$2 m=$3
  shift 3
  local log="$work/time.log"
  # hushmark's status 3: written, but a channel came out unchanged for want of noise (a fixed
  # threshold on the file without noise-only passages); anything else is a failure.
  local status=0
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ] && { [ "$status" -ne 3 ] || [ "$name" = sox ] || [ "$name" = ffmpeg ]; }; then
    echo "memory_bench: $name failed on $file (status $status)" >&2
    return 1
  fi
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  echo "$name $file $m $wall $peak" | tee -a "$work/runs.txt" >&2
}

run_file() {  # run_file FILE MINUTES
  local file=$1 m=$2 in="$work/$1.wav" out="$work/out.wav"
  measure hushmark "$file" "$m" "$hushmark" denoise "$in" -o "$out" -f -q --threshold 5 "${threads[@]}"
  if [ -n "$baseline" ]; then
    measure baseline "$file" "$m" "$baseline" denoise "$in" -o "$out" -f -q --threshold 5
  fi
  sox -V1 "$in" -n trim 0 1.5 noiseprof "$work/profile" 2>/dev/null
  measure sox "$file" "$m" sox -V1 "$in" -b 16 "$out" noisered "$work/profile" 0.21
  measure ffmpeg "$file" "$m" ffmpeg -nostdin -loglevel error -y -i "$in" -af afftdn -c:a pcm_s16le "$out"
  rm -f "$out"
}

make_inputs
: >"$work/runs.txt"
for m in $minutes; do run_file "speech-$m" "$m"; done
run_file nonoise-60 60
run_file lateright-60 60
run_file deadright-60 60
run_file hissright-60 60

echo
echo "| file | minutes | command | peak memory (MB) | wall (s) | s per minute of audio |"
echo "| --- | ---: | --- | ---: | ---: | ---: |"
awk '{ printf "| %s | %s | %s | %.1f | %.2f | %.3f |\n", $2, $3, $1, $5 / 1024, $4, $4 / $3 }' "$work/runs.txt"
