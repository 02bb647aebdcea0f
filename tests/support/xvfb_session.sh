#!/bin/sh
# Runs a test program on an X server of its own. Xvfb picks a free display
# itself and says which (-displayfd), so tests started at once never meet on
# one: two xvfb-run -a started together could take the same free number, and
# the program of the one whose server lost was then refused by the other's.
# Usage: xvfb_session.sh "<Xvfb options>" program [arguments...]
set -u
opts=$1
shift
dir=$(mktemp -d)
# There before the server starts, or the wait below would read nothing.
: >"$dir/display"
# The options are words of their own (-screen 0 1024x768x24 -br).
# shellcheck disable=SC2086
Xvfb -displayfd 3 $opts -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
# The number comes with a newline once the server takes connections.
i=0
while [ "$(wc -l <"$dir/display")" -lt 1 ]; do
  i=$((i + 1))
  if [ $i -gt 300 ] || ! kill -0 $xvfb 2>/dev/null; then
    echo "Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    kill $xvfb 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.1
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
unset XAUTHORITY
"$@"
rc=$?
kill $xvfb 2>/dev/null
wait $xvfb 2>/dev/null
rm -rf "$dir"
exit $rc
