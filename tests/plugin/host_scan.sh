# Sourced by the real-host scans (ardour_scan.sh, qtractor_scan.sh).
#
# find_scanner PACKAGE PROGRAM PLUGIN GLOB...: sets scanner to the host's scanner PROGRAM, asking
# the Debian PACKAGE first and then trying each GLOB; exits 77 (skipped) when it is not installed,
# and 1 when there is no plug-in library at PLUGIN.
find_scanner() {
    _package=$1 _program=$2 _plugin=$3
    shift 3
    scanner=""
    if command -v dpkg >/dev/null 2>&1; then
        scanner=$(dpkg -L "$_package" 2>/dev/null | grep "/$_program\$" | head -n 1)
    fi
    if [ -z "$scanner" ]; then
        for _candidate in "$@"; do
            if [ -x "$_candidate" ]; then
                scanner=$_candidate
                break
            fi
        done
    fi
    if [ -z "$scanner" ] || [ ! -x "$scanner" ]; then
        echo "SKIP: $_program is not installed (Debian package $_package); the real-host scan was not run"
        exit 77
    fi
    if [ ! -f "$_plugin" ]; then
        echo "FAIL: no plug-in library at $_plugin"
        exit 1
    fi
    echo "scanner: $scanner"
}

# A sanitizer build of the plug-in needs its runtime loaded first
# into the host's scanner, which is not built with it; the scanner's own leaks are not ours to
# report. gcc links its sanitizer runtimes into the library as shared dependencies; clang leaves
# the runtime's symbols undefined, to be found in the program, so its shared runtime is preloaded.
#
# preload_sanitizer PLUGIN [COMPILER]: exports LD_PRELOAD and ASAN_OPTIONS when the plug-in needs
# it and sets preloaded=1; returns 1 (after a FAIL line) when the compiler lacks the runtime.
preload_sanitizer() {
    preloaded=0
    _preload=$(ldd "$1" 2>/dev/null | awk '/lib(asan|ubsan)\.so/ { print $3 }' | tr '\n' ':')
    if [ -z "$_preload" ] && [ -n "${2:-}" ] && command -v nm >/dev/null 2>&1; then
        _runtime=""
        if nm -D --undefined-only "$1" | grep -q ' __asan_'; then
            _runtime=libclang_rt.asan-x86_64.so
        elif nm -D --undefined-only "$1" | grep -q ' __ubsan_'; then
            _runtime=libclang_rt.ubsan_standalone-x86_64.so
        fi
        if [ -n "$_runtime" ]; then
            _path=$("$2" -print-file-name="$_runtime" 2>/dev/null)
            if [ -f "$_path" ]; then
                _preload="$_path:"
            else
                echo "FAIL: the plug-in needs the sanitizer runtime $_runtime, which $2 does not have"
                return 1
            fi
        fi
    fi
    if [ -n "$_preload" ]; then
        export LD_PRELOAD="${_preload%:}"
        export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
        echo "sanitizer runtime preloaded: $LD_PRELOAD"
        preloaded=1
    fi
    return 0
}
