#!/usr/bin/env bash
# Checks the built hushmark.dll as a host on a bare Windows machine would meet it:
#   check_dll.sh OBJDUMP PLUGIN.dll
# - a 32-bit x86 PE file;
# - it imports only libraries that every Windows has (no libgcc, libstdc++ or winpthread DLL:
#   the GCC and C++ runtimes are linked in);
# - it exports "VSTPluginMain" and "main", both at the same address.
set -euo pipefail
objdump=$1 dll=$2
status=0
fail() { echo "FAILED: $*"; status=1; }

"$objdump" -f "$dll" | grep -q 'file format pei-i386' || fail "$dll is not a 32-bit x86 PE file"
dump=$("$objdump" -p "$dll")

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu)
echo "imports:" $imports
[ -n "$imports" ] || fail "no import table found"
for name in $imports; do
  case "${name,,}" in
    kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|advapi32.dll) ;;
    *) fail "imports $name, which a bare Windows does not have" ;;
  esac
done

# objdump lists the export address table as "[index] +base[ordinal] rva Export RVA" and the
# name table as "[index] name", the index of a name being that of its address.
rva_of() {
  local index
  index=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          awk -v name="$1" '$NF == name { gsub(/[][]/, " "); print $1 + 0; exit }')
  [ -n "$index" ] || return 1
  printf '%s\n' "$dump" | sed -n '/Export Address Table --/,/^$/p' |
    awk -v index_wanted="$index" '/Export RVA/ { line = $0; sub(/^[ \t]*\[ */, "", line); split(line, part, "]");
        if (part[1] + 0 == index_wanted) { n = split($0, field, " "); print field[n - 2]; exit } }'
}
vst_rva=$(rva_of VSTPluginMain) || true
main_rva=$(rva_of main) || true
echo "exports: VSTPluginMain at ${vst_rva:-none}, main at ${main_rva:-none}"
[ -n "$vst_rva" ] || fail "VSTPluginMain is not exported"
[ -n "$main_rva" ] || fail "main is not exported"
[ "$vst_rva" = "$main_rva" ] || fail "VSTPluginMain and main are at different addresses"
exit "$status"
