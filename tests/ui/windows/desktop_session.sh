#!/bin/sh
# Runs a test program on the X server of xvfb_session.sh under the icewm window
# manager, with its system tray ("tray") or without one ("notray").
# Usage: desktop_session.sh tray|notray program [arguments...]
set -u
mode=$1
shift
cfg=$(mktemp -d)
if [ "$mode" = tray ]; then
  echo 'TaskBarEnableSystemTray=1' > "$cfg/preferences"
  tray=1
else
  echo 'TaskBarEnableSystemTray=0' > "$cfg/preferences"
  tray=0
fi
ICEWM_PRIVCFG=$cfg icewm >"$cfg/icewm.log" 2>&1 &
wm=$!
# The window manager announces itself on the root window.
i=0
while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  i=$((i + 1))
  if [ $i -gt 300 ] || ! kill -0 $wm 2>/dev/null; then
    echo "icewm did not start" >&2
    cat "$cfg/icewm.log" >&2
    kill $wm 2>/dev/null
    rm -rf "$cfg"
    exit 1
  fi
  sleep 0.1
done
ZV_DESKTOP_TRAY=$tray QT_QPA_PLATFORM=xcb "$@"
rc=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
rm -rf "$cfg"
exit $rc
