#!/usr/bin/env bash
# Starts tarn in its window; under Xvfb when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export GDK_BACKEND=x11
if [ -n "${DISPLAY:-}" ]; then
  exec "$root/build/tarn" "$@"
fi
# A free display number, and an authority file of our own so that the printed command can reach
# the server.
n=99
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
auth=$(mktemp /tmp/tarn-run-xauth.XXXXXX)
trap 'rm -f "$auth"' EXIT
echo "tarn: no DISPLAY; starting under Xvfb (screenshot it with:" \
  "XAUTHORITY=$auth DISPLAY=:$n import -window root shot.png)" >&2
xvfb-run -n "$n" -f "$auth" -s "-screen 0 1280x1024x24 -nolisten tcp" "$root/build/tarn" "$@"
