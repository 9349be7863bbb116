#!/usr/bin/env bash
# One Wine session for the Windows tests: an X server (Xvfb) and a fresh Wine prefix.
#   wine_session.sh start DIR          new prefix in DIR/prefix (wineboot -i), Xvfb on a free display
#   wine_session.sh run DIR PROGRAM.exe [ARG...]   runs the program in that session, passes its exit code
#   wine_session.sh stop DIR           ends the session's wineserver and its Xvfb
# DIR/session.env records the display, the prefix and the X server's process id.
set -euo pipefail

command=${1:?usage: wine_session.sh start|run|stop DIR ...}
dir=$(realpath -m "${2:?session directory}")
shift 2

wine_environment() {
  export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
  export DISPLAY
}

stop_session() {
  [ -f "$dir/session.env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/session.env"
  wine_environment
  wineserver -k 2>/dev/null || true
  # Only the X server this session started.
  if [ -r "/proc/$XVFB_PID/cmdline" ] && tr '\0' ' ' <"/proc/$XVFB_PID/cmdline" | grep -q '^Xvfb '; then
    kill "$XVFB_PID" || true
  fi
  rm -f "$dir/session.env"
}

case "$command" in
  start)
    for tool in wine wineboot wineserver Xvfb; do
      command -v "$tool" >/dev/null || { echo "wine_session: $tool is not installed" >&2; exit 1; }
    done
    stop_session  # one left over from an interrupted run
    rm -rf "$dir"
    mkdir -p "$dir"
    # The server picks a free display and writes its number to fd 3. Every descriptor of the
    # background server goes to a file, so that CTest does not wait for it to close our pipes.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$dir/display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || { echo "wine_session: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
      sleep 0.1
    done
    [ -s "$dir/display" ] || { echo "wine_session: Xvfb gave no display" >&2; exit 1; }
    DISPLAY=":$(head -n1 "$dir/display")"
    printf 'DISPLAY=%q\nXVFB_PID=%q\n' "$DISPLAY" "$xvfb_pid" >"$dir/session.env"
    wine_environment
    wineboot -i </dev/null >"$dir/wineboot.log" 2>&1
    wineserver -w
    echo "wine_session: prefix $WINEPREFIX ready on display $DISPLAY"
    ;;
  run)
    [ -f "$dir/session.env" ] || { echo "wine_session: no session in $dir (start it first)" >&2; exit 1; }
    # shellcheck disable=SC1091
    . "$dir/session.env"
    wine_environment
    exec wine "$@"
    ;;
  stop)
    stop_session
    ;;
  *)
    echo "wine_session: unknown command $command" >&2; exit 2 ;;
esac
