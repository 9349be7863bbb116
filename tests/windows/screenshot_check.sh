#!/usr/bin/env bash
# Shows the open editor under Wine, photographs the X screen and checks that the editor's area
# is not blank.
#   screenshot_check.sh SESSION-DIR HOST.exe PLUGIN.dll OUT-DIR
# Keeps OUT-DIR/screen.png (the whole screen) and OUT-DIR/editor.png (the editor's 400 x 200
# pixels). The area counts as painted when it holds at least three colours (the window face,
# the white edit boxes, the text) and when at least half of the four edit boxes' 4 x 110 x 20 =
# 8800 pixels differ from the most common colour: a window that paints nothing, or paints it
# all in one colour, has one colour and no such pixels.
set -euo pipefail

session=$1 host=$2 plugin=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
command -v import >/dev/null || { echo "screenshot_check: ImageMagick's import is not installed" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out/ready" "$out/done" "$out/screen.png" "$out/editor.png" "$out/editor.ppm"

"$here/wine_session.sh" run "$session" "$host" "$plugin" screenshot "$out/ready" "$out/done" &
host_pid=$!
for _ in $(seq 600); do
  [ -s "$out/ready" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$out/ready" ]; then
  echo "screenshot_check: the test host did not show the editor" >&2
  touch "$out/done"; wait "$host_pid" || true; exit 1
fi
read -r x y width height < <(tr -d '\r' <"$out/ready")  # written in Windows text mode
echo "editor on screen at x $x, y $y, $width x $height"
# shellcheck disable=SC1091
. "$session/session.env"
sleep 1  # let the controls finish painting
geometry="${width}x${height}+${x}+${y}"
import -display "$DISPLAY" -window root "$out/screen.png"
import -display "$DISPLAY" -window root -crop "$geometry" +repage "$out/editor.png"
import -display "$DISPLAY" -window root -crop "$geometry" +repage -compress none "$out/editor.ppm"
touch "$out/done"
host_status=0
wait "$host_pid" || host_status=$?

# Plain PPM: "P3", width, height, maximum, then one red green blue triple per pixel.
read -r colours others total < <(awk '
  /^#/ { next }
  { for (i = 1; i <= NF; i++) token[n++] = $i }
  END {
    pixels = 0
    for (i = 4; i + 2 < n; i += 3) { c = token[i] " " token[i+1] " " token[i+2]; count[c]++; pixels++ }
    most = 0; distinct = 0
    for (c in count) { distinct++; if (count[c] > most) most = count[c] }
    print distinct, pixels - most, pixels
  }' "$out/editor.ppm")
rm -f "$out/editor.ppm" "$out/ready" "$out/done"
echo "editor area: $total pixels, $colours colours, $others pixels unlike the background"
echo "screenshots: $out/screen.png, $out/editor.png"
status=0
[ "$total" -eq $((width * height)) ] || { echo "FAILED: the picture holds $total pixels, not $((width * height))"; status=1; }
[ "$colours" -ge 3 ] || { echo "FAILED: the editor's area is blank ($colours colour(s))"; status=1; }
[ "$others" -ge 4400 ] || { echo "FAILED: only $others pixels differ from the background"; status=1; }
[ "$host_status" -eq 0 ] || { echo "FAILED: the test host exited with $host_status"; status=1; }
exit "$status"
