#!/usr/bin/env bash
# Writes the measurement input of bench/compare_peers.sh: stereo, 48 kHz, 16-bit WAV of synthetic
# speech with pauses under steady white noise at SNR dB (default 15), MINUTES long (default 10).
#
#   bench/make_speech_input.sh OUT.wav [MINUTES [SNR]]
#
# Material: twelve sentences spoken by espeak-ng (voice en-us, 160 words a minute), resampled to
# 48 kHz, each followed by a pause of 0.5 to 1.6 s; the passage repeats until the file is full.
# The file opens with 2 s of noise alone, so a noise profile can be taken from its first 1.5 s.
# Left channel: the speech; right channel: the speech 2 dB lower, 11 ms later. Each channel has
# its own white noise (two different stretches of one generated noise).
# Level: the speech's peak is -6 dBFS; the noise's RMS lies SNR dB below the RMS of the spoken
# sentences (the pauses left out), so the SNR is measured over speech, as a listener hears it.
#
# Deterministic: sox runs with -R (fixed random seed, no time stamps) and without dither, and
# espeak-ng's synthesis has no randomness, so the same tools write the same bytes; the script
# prints the file's MD5 sum to make that visible.
set -euo pipefail

out=${1:?usage: make_speech_input.sh OUT.wav [MINUTES [SNR]]}
minutes=${2:-10}
snr=${3:-15}
for tool in espeak-ng sox awk md5sum; do
  command -v "$tool" >/dev/null || { echo "make_speech_input: $tool is missing (scripts/setup --bench)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox_() { sox -R -D -V1 "$@"; }

sentences=(
  "Good evening, and welcome to the late news."
  "The river rose again this afternoon after three days of steady rain in the hills."
  "Engineers closed the old bridge at noon, and traffic now crosses further north."
  "In the city, the market opened an hour early to make room for the spring fair."
  "A spokesman said the new timetable will start on Monday."
  "Scientists at the observatory reported a bright comet low in the western sky."
  "It should be visible without a telescope for about a week."
  "The orchestra has announced its summer programme, with four concerts in the park."
  "Tickets are free, but seats are limited."
  "Tomorrow will be cloudy at first, with sunshine later and a light breeze from the south."
  "Temperatures will reach eighteen degrees."
  "That is all from us tonight. Thank you for listening, and good night."
)

# One passage: every sentence followed by its pause; a second file of the sentences alone, whose
# RMS is the speech level.
parts=()
spoken=()
i=0
for s in "${sentences[@]}"; do
  espeak-ng -v en-us -s 160 -w "$tmp/raw$i.wav" "$s"
  sox_ "$tmp/raw$i.wav" -r 48000 -b 32 -e floating-point "$tmp/s$i.wav"
  pause=$(awk -v i="$i" 'BEGIN { printf "%.2f", 0.5 + (i * 37 % 12) * 0.1 }')
  sox_ "$tmp/s$i.wav" "$tmp/p$i.wav" pad 0 "$pause"
  parts+=("$tmp/p$i.wav")
  spoken+=("$tmp/s$i.wav")
  i=$((i + 1))
done
sox_ "${parts[@]}" "$tmp/passage.wav"
sox_ "${spoken[@]}" "$tmp/spoken.wav"

seconds=$(awk -v m="$minutes" 'BEGIN { printf "%.6f", m * 60 }')
passage=$(soxi -D "$tmp/passage.wav")
repeats=$(awk -v t="$seconds" -v p="$passage" 'BEGIN { r = int(t / p); print (r < 1 ? 0 : r) }')

# Speech track: 2 s of silence, then the passage until the file is full; peak at -6 dBFS.
peak=$(sox "$tmp/passage.wav" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
gain=$(awk -v p="$peak" 'BEGIN { printf "%.9f", 0.5 / p }')
sox_ "$tmp/passage.wav" "$tmp/speech.wav" vol "$gain" pad 2 0 repeat "$repeats" trim 0 "$seconds"

# Noise level: SNR dB below the RMS of the spoken sentences at the same gain. sox's white noise is
# uniform on [-1, 1), RMS 1/sqrt(3).
speechRms=$(sox "$tmp/spoken.wav" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
noiseVol=$(awk -v r="$speechRms" -v g="$gain" -v snr="$snr" 'BEGIN { printf "%.9f", r * g / 10^(snr/20) * sqrt(3) }')
sox_ -n -r 48000 -c 1 -b 32 -e floating-point "$tmp/noise.wav" synth "$(awk -v t="$seconds" 'BEGIN { print 2 * t }')" \
  whitenoise vol "$noiseVol"
sox_ "$tmp/noise.wav" "$tmp/noiseL.wav" trim 0 "$seconds"
sox_ "$tmp/noise.wav" "$tmp/noiseR.wav" trim "$seconds" "$seconds"

sox_ -m -v 1 "$tmp/speech.wav" -v 1 "$tmp/noiseL.wav" "$tmp/left.wav"
sox_ "$tmp/speech.wav" "$tmp/speechR.wav" vol -2dB pad 0.011 0 trim 0 "$seconds"
sox_ -m -v 1 "$tmp/speechR.wav" -v 1 "$tmp/noiseR.wav" "$tmp/right.wav"
sox_ -M "$tmp/left.wav" "$tmp/right.wav" -b 16 -e signed-integer "$out"

echo "make_speech_input: $out, $minutes min, SNR $snr dB, $(soxi -s "$out") samples per channel, md5 $(md5sum <"$out" | cut -d' ' -f1)"
