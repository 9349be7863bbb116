# Sourced by the real-host scans: a sanitizer build of the plug-in needs its runtime loaded first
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
