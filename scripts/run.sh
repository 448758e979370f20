#!/usr/bin/env bash
# Starts tarn in its window; under Xvfb when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export GDK_BACKEND=x11
if [ -n "${DISPLAY:-}" ]; then
  exec "$root/build/tarn" "$@"
fi
echo "tarn: no DISPLAY; starting under Xvfb (screenshot it with: DISPLAY=:99 import -window root shot.png)" >&2
exec xvfb-run -n 99 -s "-screen 0 1280x1024x24 -nolisten tcp" "$root/build/tarn" "$@"
