#!/usr/bin/env bash
# A real third-party host: LMMS 1.2 (Debian's lmms:i386 with lmms-vst-server:i386) loads
# hushmark.dll into its VST server, RemoteVstPlugin, a Winelib program that runs 32-bit Windows
# plug-ins under Wine and talks to LMMS through shared memory.
#   lmms_host.sh SESSION-DIR PLUGIN.dll OUT-DIR
# SESSION-DIR is a wine_session.sh session: its X server is used; the Wine prefix, the home
# folder and LMMS's configuration are this test's own, in OUT-DIR.
#   1. Renders a short project headless (lmms render): a sample track plays a known WAV (a 441 Hz
#      tone of one second) through the effect. The rendered file must be the same, byte for
#      byte, as the same project rendered without the effect (the input passed through), and
#      must hold the tone (not silence).
#   2. Opens a project whose effect holds parameter values, under wrong parameter names, in
#      LMMS's window on the session's X server, saves it (Ctrl+S) and checks that the saved
#      project holds the same values under the names the plug-in gives: the values went into the
#      plug-in when the project was loaded and came back out of it when it was saved.
#   3. Renders the saved project: still the input passed through.
# Exits 77 (skipped) when LMMS, its VST server or xdotool is not installed.
set -euo pipefail

session=$(realpath "$1") plugin=$(realpath "$2") out=$(realpath -m "$3")
vst_server=/usr/lib/i386-linux-gnu/lmms/RemoteVstPlugin
for tool in lmms xdotool wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "lmms_host: $tool is not installed (skipped)"; exit 77; }
done
[ -x "$vst_server" ] || { echo "lmms_host: LMMS's VST server $vst_server is not installed (skipped)"; exit 77; }
[ -f "$session/session.env" ] || { echo "lmms_host: no Wine session in $session" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/home" "$out/runtime" "$out/work" "$out/vst"
chmod 700 "$out/runtime"
# shellcheck disable=SC1091
. "$session/session.env"
export DISPLAY HOME="$out/home" XDG_RUNTIME_DIR="$out/runtime"
export WINEPREFIX="$out/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cp "$plugin" "$out/vst/hushmark.dll"
dll="$out/vst/hushmark.dll"

lmms_pid=
finish() {
  if [ -n "$lmms_pid" ]; then kill "$lmms_pid" 2>/dev/null || true; wait "$lmms_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true  # the VST server and whatever else runs in this prefix
}
trap finish EXIT

status=0
fail() { echo "FAILED: $*"; status=1; }

echo "lmms_host: making the Wine prefix $WINEPREFIX"
wineboot -i </dev/null >"$out/wineboot.log" 2>&1
wineserver -w

# LMMS's settings: no sound device (the dummy driver), no first-run dialog, no autosave or
# backup files, the working folder inside OUT-DIR.
cat >"$out/lmmsrc.xml" <<EOF
<?xml version="1.0"?>
<!DOCTYPE lmms-config-file>
<lmms version="1.2.2">
  <mixer audiodev="Dummy (no sound output)" mididev="Dummy MIDI driver"/>
  <app configured="1" nomsgaftersetup="1" nommpz="1" disablebackup="1" openlastproject="0"/>
  <ui enableautosave="0"/>
  <paths workingdir="$out/work/" vstdir="$out/vst/" artwork="data:/themes/default/"/>
</lmms>
EOF

# The known input: one second of a 441 Hz tone at amplitude 0.3, 16-bit mono at 44100 Hz, the
# rate the project renders at, so that it plays at its own rate.
rate=44100 frames=44100
LC_ALL=C awk -v rate="$rate" -v frames="$frames" '
  function le(value, bytes,   i) { for (i = 0; i < bytes; i++) { printf "%c", value % 256; value = int(value / 256) } }
  BEGIN {
    printf "RIFF"; le(36 + 2 * frames, 4); printf "WAVEfmt "; le(16, 4); le(1, 2); le(1, 2)
    le(rate, 4); le(2 * rate, 4); le(2, 2); le(16, 2); printf "data"; le(2 * frames, 4)
    pi = atan2(0, -1)
    for (n = 0; n < frames; n++) {
      x = 0.3 * 32767 * sin(2 * pi * 441 * n / rate)
      v = x < 0 ? 65536 - int(-x + 0.5) : int(x + 0.5)
      if (v == 65536) v = 0
      le(v, 2)
    }
  }' >"$out/tone.wav"

# write_project FILE EFFECT-CONTROLS: one sample track playing the tone, with the effect in its
# chain when EFFECT-CONTROLS (the attributes of LMMS's vsteffectcontrols element) is not empty.
write_project() {
  local file=$1 controls=$2 chain='<fxchain numofeffects="0" enabled="0"/>'
  if [ -n "$controls" ]; then
    chain="<fxchain numofeffects=\"1\" enabled=\"1\">
            <effect name=\"vsteffect\" on=\"1\" wet=\"1\" gate=\"0\" autoquit=\"1\" autoquit_numerator=\"4\" autoquit_denominator=\"4\" syncmode=\"0\">
              <vsteffectcontrols plugin=\"$dll\" $controls/>
              <key><attribute name=\"file\" value=\"$dll\"/></key>
            </effect>
          </fxchain>"
  fi
  cat >"$file" <<EOF
<?xml version="1.0"?>
<!DOCTYPE lmms-project>
<lmms-project version="1.0" creator="LMMS" creatorversion="1.2.2" type="song">
  <head timesig_numerator="4" timesig_denominator="4" bpm="120" mastervol="100" masterpitch="0"/>
  <song>
    <trackcontainer type="song" visible="1" x="5" y="5" width="600" height="300" maximized="0" minimized="0">
      <track type="2" name="Tone" muted="0" solo="0">
        <sampletrack vol="100" pan="0" fxch="0">
          $chain
        </sampletrack>
        <sampletco pos="0" len="192" muted="0" src="$out/tone.wav"/>
      </track>
    </trackcontainer>
    <fxmixer visible="0" x="9" y="441" width="647" height="332" maximized="0" minimized="0">
      <fxchannel num="0" name="Master" muted="0" soloed="0" volume="1">
        <fxchain numofeffects="0" enabled="0"/>
      </fxchannel>
    </fxmixer>
    <timeline lp0pos="0" lp1pos="192" lpstate="0"/>
    <controllers/>
  </song>
</lmms-project>
EOF
}

# render PROJECT WAV: headless, 32-bit float WAV.
render() {
  echo "lmms_host: rendering $(basename "$1")"
  QT_QPA_PLATFORM=offscreen timeout 300 lmms --allowroot -c "$out/lmmsrc.xml" render "$1" -o "$2" -f wav -a </dev/null >"$2.log" 2>&1 ||
    { cat "$2.log"; fail "lmms could not render $1"; return 1; }
  [ -s "$2" ] || { cat "$2.log"; fail "lmms rendered nothing for $1"; return 1; }
}

# The samples of a WAV file: the bytes after its data chunk's header. (The headers of two
# renders differ: libsndfile's PEAK chunk carries the time of writing.)
samples_of() {
  local offset
  offset=$(grep -obUa data "$1" | tail -n1 | cut -d: -f1)
  tail -c +$((offset + 9)) "$1"
}

# passed_through WAV WHAT: the samples of WAV are, byte for byte, those of the render without
# the effect.
passed_through() {
  if cmp -s <(samples_of "$out/plain.wav") <(samples_of "$1"); then
    echo "$2: the same samples as without the effect ($(samples_of "$1" | wc -c) bytes)"
  else
    fail "$2 differs from the render without the effect: $(cmp <(samples_of "$out/plain.wav") <(samples_of "$1") 2>&1 | head -n1)"
  fi
}

# 1. Headless renders, without and with the effect.
write_project "$out/plain.mmp" ""
params='numparams="5" program="0" param0="0:Detection Threshold:5" param1="1:Frame Length:96000" param2="2:Segment Length:4800" param3="3:Segment Overlap:1600" param4="4:Replace input file:0"'
write_project "$out/effect.mmp" "$params"
render "$out/plain.mmp" "$out/plain.wav" || exit 1
grep -q 'unique ID: ZELp' "$out/plain.wav.log" && fail "the plain project loaded the effect"
render "$out/effect.mmp" "$out/effect.wav" || exit 1
grep -q 'unique ID: ZELp' "$out/effect.wav.log" || fail "LMMS's VST server did not load the effect (no 'unique ID: ZELp' in its output)"

# The tone is in the render without the effect, in both channels: the data chunk's floats, left
# and right interleaved. LMMS's sample track plays the tone through its interpolating resampler
# (a fraction of a sample late), which keeps a 441 Hz tone's energy; the sum of squares of each
# channel must be that of the input, 0.09 / 2 per sample, to within the tone's first and last
# periods (100 samples of 0.09 each at most: 9 of 1985), and the peak 0.3 to within the
# 16-bit step and what the interpolation can miss of a peak between samples (0.3 * (1 - cos(pi
# 441 / 44100)) = 1.5e-4).
read -r left_energy right_energy peak count < <(samples_of "$out/plain.wav" | od -A n -v -t f4 | awk '
  { for (i = 1; i <= NF; i++) { v = $i + 0; if (k % 2 == 0) l += v * v; else r += v * v; if (v < 0) v = -v; if (v > p) p = v; k++ } }
  END { printf "%.6f %.6f %.8f %d\n", l, r, p, k / 2 }')
expected_energy=$(awk -v n="$frames" 'BEGIN { printf "%.6f", n * 0.09 / 2 }')
echo "render without the effect: $count frames; energy left $left_energy, right $right_energy (input $expected_energy); peak $peak"
awk -v l="$left_energy" -v r="$right_energy" -v e="$expected_energy" \
  'BEGIN { exit !(l > e - 9 && l < e + 9 && r > e - 9 && r < e + 9) }' ||
  fail "the render without the effect does not hold the tone's energy in both channels"
awk -v p="$peak" 'BEGIN { exit !(p > 0.3 - 0.0002 - 1.0 / 32768 && p < 0.3 + 1.0 / 32768) }' ||
  fail "the render without the effect does not peak at the tone's 0.3"
passed_through "$out/effect.wav" "render with the effect"

# 2. A project whose effect holds parameter values under wrong names, opened and saved in
# LMMS's window. 1920000 and -2.5 are held exactly by the effect's floats and written back by
# LMMS in its six-digit form as 1.92e+06 and -2.5.
write_project "$out/reload.mmp" 'numparams="5" program="0" param0="0:a:-2.5" param1="1:b:1.92e+06" param2="2:c:2048" param3="3:d:512" param4="4:e:1"'
cp "$out/reload.mmp" "$out/reload-as-written.mmp"
echo "lmms_host: opening reload.mmp in LMMS's window on $DISPLAY"
QT_QPA_PLATFORM=xcb lmms --allowroot -c "$out/lmmsrc.xml" "$out/reload.mmp" </dev/null >"$out/gui.log" 2>&1 &
lmms_pid=$!
window=
for _ in $(seq 240); do
  window=$(xdotool search --all --pid "$lmms_pid" --name '^reload - LMMS' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$lmms_pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$window" ]; then
  cat "$out/gui.log"
  fail "LMMS's window with the project did not appear"
  exit "$status"
fi
# The window's title names the project once it is loaded, the effect with it. There is no
# window manager: the keyboard focus is given to the window directly. Ctrl+S saves the project
# under its own name; it is sent again if the file has not changed after a while.
saved=0
for _ in 1 2 3 4 5; do
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+s
  for _ in $(seq 40); do
    if ! cmp -s "$out/reload.mmp" "$out/reload-as-written.mmp" && grep -q '</lmms-project>' "$out/reload.mmp"; then
      saved=1
      break 2
    fi
    sleep 0.25
  done
done
kill "$lmms_pid" 2>/dev/null || true
wait "$lmms_pid" 2>/dev/null || true
lmms_pid=
wineserver -k 2>/dev/null || true
if [ "$saved" -ne 1 ]; then
  cat "$out/gui.log"
  fail "LMMS did not save the project"
  exit "$status"
fi
controls=$(grep -o '<vsteffectcontrols [^>]*>' "$out/reload.mmp" || true)
echo "saved: $controls"
for expected in 'param0="0:Detection Threshold:-2.5"' 'param1="1:Frame Length:1.92e+06"' \
                'param2="2:Segment Length:2048"' 'param3="3:Segment Overlap:512"' 'param4="4:Replace input file:1"'; do
  case "$controls" in
    *"$expected"*) ;;
    *) fail "the saved project does not hold $expected" ;;
  esac
done

# 3. The saved project, loaded again for a render.
render "$out/reload.mmp" "$out/reloaded.wav" || exit 1
passed_through "$out/reloaded.wav" "render of the saved project"

[ "$status" -eq 0 ] && echo "all checks passed"
exit "$status"
