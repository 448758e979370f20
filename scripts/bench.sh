#!/usr/bin/env bash
# Runs every benchmark binary built under build-bench/ (named *-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for b in "$root"/build-bench/*-bench "$root"/build-bench/*/*-bench "$root"/build-bench/*/*/*-bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
