#!/usr/bin/env bash
# Checks that the release hushmark.dll ships without debug information, and that what was taken
# out is kept in its debug file:
#   check_stripped.sh OBJDUMP PLUGIN.dll DEBUG-FILE
# - the DLL has no .debug_* section and no symbol table, and names its debug file (.gnu_debuglink);
# - the debug file holds the debug information (.debug_info, .debug_line).
set -euo pipefail
objdump=$1 dll=$2 debug=$3
status=0
fail() { echo "FAILED: $*"; status=1; }

sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
debug_sections=$(printf '%s\n' "$sections" | grep '^\.debug_' || true)
[ -z "$debug_sections" ] || fail "$dll carries debug sections:" $debug_sections
printf '%s\n' "$sections" | grep -qx '\.gnu_debuglink' || fail "$dll does not name its debug file"
"$objdump" -t "$dll" | grep -q '^no symbols' || fail "$dll carries a symbol table"

[ -s "$debug" ] || fail "no debug file $debug"
if [ -s "$debug" ]; then
  kept=$("$objdump" -h "$debug" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
  for wanted in .debug_info .debug_line; do
    printf '%s\n' "$kept" | grep -qx "$wanted" || fail "the debug file has no $wanted section"
  done
fi
echo "$(basename "$dll"): $(stat -c %s "$dll") bytes; debug file: $(stat -c %s "$debug" 2>/dev/null || echo 0) bytes"
exit "$status"
