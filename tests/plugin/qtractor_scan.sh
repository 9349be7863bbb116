#!/bin/sh
# A second real host finds the plug-in: Qtractor's plug-in scanner, a program of its own that the
# sequencer runs to list a library's plug-ins, loads the built library through its VST2 entry,
# creates the effect and prints one line for it: "VST|name|audio in:out|MIDI in:out|parameters
# in:out|flags|file|index|unique id". The line must name "Hushmark", 1 input and 2 outputs, no
# MIDI, the five parameters and the unique id 'ZELp' (0x5a454c70).
#
# Usage: qtractor_scan.sh <path to hushmark.so> [C++ compiler the library was built with]
# Exits 0 on success, 1 on failure, 77 (skipped) only when the scanner is not installed.
set -u

plugin=${1:?usage: qtractor_scan.sh <path to hushmark.so> [C++ compiler the library was built with]}
compiler=${2:-}

. "$(dirname "$0")/host_scan.sh"
find_scanner qtractor qtractor_plugin_scan "$plugin" /usr/lib/*/qtractor/qtractor_plugin_scan \
    /usr/lib/qtractor/qtractor_plugin_scan
preload_sanitizer "$plugin" "$compiler" || exit 1

# The scanner reads "TYPE:FILE" requests on its input until it ends.
found=$(printf 'VST2:%s\n' "$plugin" | timeout 60 "$scanner")
status=$?
printf '%s\n' "$found"
if [ "$status" -ne 0 ]; then
    echo "FAIL: the scanner exited with status $status"
    exit 1
fi
lines=$(printf '%s\n' "$found" | grep -c '^VST|')
if [ "$lines" -ne 1 ]; then
    echo "FAIL: expected one VST line from the scanner, got $lines"
    exit 1
fi

failed=0
line=$(printf '%s\n' "$found" | grep '^VST|')
check() {  # check FIELD-NUMBER EXPECTED WHAT
    value=$(printf '%s\n' "$line" | cut -d'|' -f"$1")
    if [ "$value" = "$2" ]; then
        echo "ok: $3 $value"
    else
        echo "FAIL: expected $3 $2, the scanner found $value"
        failed=1
    fi
}
check 2 Hushmark "name"
check 3 1:2 "audio inputs:outputs"
check 4 0:0 "MIDI inputs:outputs"
check 5 5:0 "parameters in:out"
check 9 0x5a454c70 "unique id"
exit $failed
