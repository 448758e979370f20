#!/usr/bin/env bash
# Runs every test with the services they need: a throw-away HOME, a private D-Bus session with an
# unlocked gnome-keyring (Secret Service), and an X server (Xvfb) for the desktop tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARN_BUILD_DIR:-$root/build}

tmp=$(mktemp -d /tmp/tarn-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export TARN_BUILD_DIR="$build" TARN_SOURCE_DIR="$root"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
git config --global user.name tarn-test >/dev/null 2>&1 || true
git config --global user.email tarn-test@localhost >/dev/null 2>&1 || true

jobs=${TARN_TEST_JOBS:-$(nproc)}
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash -ec '
  od -An -N16 -tx1 /dev/urandom | tr -d " \n" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  gkd=$!
  trap "kill $gkd 2>/dev/null || true; wait $gkd 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  cd "$1"
  ctest --output-on-failure --timeout 600 -j "$2" "${@:3}"
' tarn-tests "$build" "$jobs" "$@" </dev/null
