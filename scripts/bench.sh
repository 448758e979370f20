#!/usr/bin/env bash
# Runs every benchmark binary built under build-bench/ (named *-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The windowed start-up benchmark needs an X server: a private Xvfb when there is no display.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"
fi
shopt -s nullglob
for b in "$root"/build-bench/*-bench "$root"/build-bench/*/*-bench "$root"/build-bench/*/*/*-bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
