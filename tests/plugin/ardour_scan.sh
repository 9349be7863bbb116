#!/bin/sh
# A real host finds the plug-in: Ardour's VST2 scanner loads the built library, creates the effect
# and writes what it found into its cache file. The cache must name the unique id 'ZELp'
# (1514490992), the name "Hushmark", 1 input and 2 outputs.
#
# Usage: ardour_scan.sh <path to hushmark.so> [C++ compiler the library was built with]
# Exits 0 on success, 1 on failure, 77 (skipped) only when the scanner is not installed.
set -u

plugin=${1:?usage: ardour_scan.sh <path to hushmark.so> [C++ compiler the library was built with]}
compiler=${2:-}

# The scanner lives in Ardour's own library folder (/usr/lib/ardour<N>), next to the libraries it
# needs; ask the package first, then look in the usual place.
. "$(dirname "$0")/host_scan.sh"
find_scanner ardour ardour-vst-scanner "$plugin" /usr/lib/ardour*/ardour-vst-scanner \
    /usr/lib/*/ardour*/ardour-vst-scanner

# With the address sanitizer preloaded, the scanner (7.3) deadlocks in a library finaliser at exit
# after it has saved its cache, with any plug-in (a third-party one too), so there it runs under a
# time limit and a timeout after a complete scan counts as the scanner's exit, not as a failure of
# the plug-in.
preload_sanitizer "$plugin" "$compiler" || exit 1
limit=""
if [ "$preloaded" -eq 1 ] && command -v timeout >/dev/null 2>&1; then
    limit="timeout 15"
fi

cache_home=$(mktemp -d)
trap 'rm -rf "$cache_home"' EXIT INT TERM

echo "running: XDG_CACHE_HOME=$cache_home LD_LIBRARY_PATH=$(dirname "$scanner") $scanner -v -f $plugin"
XDG_CACHE_HOME=$cache_home LD_LIBRARY_PATH=$(dirname "$scanner")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    $limit "$scanner" -v -f "$plugin"
status=$?
if [ "$status" -eq 124 ] && [ -n "$limit" ]; then
    echo "note: the scanner did not exit within the limit under the preloaded sanitizer; checking its cache"
elif [ "$status" -ne 0 ]; then
    echo "FAIL: the scanner exited with status $status"
    exit 1
fi

cache=$(find "$cache_home" -type f -name '*.v2i' | head -n 1)
if [ -z "$cache" ]; then
    echo "FAIL: the scanner wrote no cache file under $cache_home"
    exit 1
fi
echo "cache file: $cache"
cat "$cache"
echo

info=$(grep -o '<VST2Info [^>]*>' "$cache")
if [ -z "$info" ]; then
    echo "FAIL: the cache file holds no plug-in entry"
    exit 1
fi
if [ "$(printf '%s\n' "$info" | wc -l)" -ne 1 ]; then
    echo "FAIL: the cache file holds more than one plug-in entry"
    exit 1
fi

failed=0
for field in 'id="1514490992"' 'name="Hushmark"' 'n_inputs="1"' 'n_outputs="2"'; do
    case $info in
        *" $field"*) echo "ok: $field" ;;
        *) echo "FAIL: expected $field in: $info"; failed=1 ;;
    esac
done
exit $failed
