#!/bin/sh
# Runs a test program on an X server of its own, with "tray" or "notray"
# under the icewm window manager with its system tray or without one.
# Xvfb picks a free display itself and says which (-displayfd), so tests
# started at once never meet on one: two xvfb-run -a started together could
# take the same free number, and the program of the one whose server lost was
# then refused by the other's.
# Usage: xvfb_session.sh "<Xvfb options>" [tray|notray] program [arguments...]
set -u
opts=$1
shift
mode=
case "${1:-}" in tray | notray) mode=$1; shift ;; esac
dir=$(mktemp -d)
xvfb=
wm=
finish() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
  exit "$1"
}
# up <what> <pid> <log> <check...>: waits up to 30 s for the check while the
# program started for it runs.
up() {
  what=$1 pid=$2 log=$3
  shift 3
  i=0
  while ! "$@"; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$what did not start" >&2
      cat "$log" >&2
      finish 1
    fi
    sleep 0.1
  done
}
# The number comes with a newline once the server takes connections; the
# file is there before the server starts, or the wait would read nothing.
displayed() { [ "$(wc -l <"$dir/display")" -ge 1 ]; }
: >"$dir/display"
# The options are words of their own (-screen 0 1024x768x24 -br).
# shellcheck disable=SC2086
Xvfb -displayfd 3 $opts -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
up Xvfb "$xvfb" "$dir/xvfb.log" displayed
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
unset XAUTHORITY
if [ -n "$mode" ]; then
  if [ "$mode" = tray ]; then
    echo 'TaskBarEnableSystemTray=1' >"$dir/preferences"
    tray=1
  else
    echo 'TaskBarEnableSystemTray=0' >"$dir/preferences"
    tray=0
  fi
  ICEWM_PRIVCFG=$dir icewm >"$dir/icewm.log" 2>&1 &
  wm=$!
  # The window manager announces itself on the root window.
  managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  up icewm "$wm" "$dir/icewm.log" managed
  ZV_DESKTOP_TRAY=$tray QT_QPA_PLATFORM=xcb "$@"
else
  "$@"
fi
finish $?
