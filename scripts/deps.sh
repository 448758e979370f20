#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  nlohmann-json3-dev libfmt-dev libboost-dev libboost-system-dev libtbb-dev libcurl4-openssl-dev
  libsqlite3-dev sqlite3 libonig-dev libre2-dev libpcre2-dev libicu-dev libssl-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev libtomlplusplus-dev libssh-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev python3
  xvfb xauth dbus xdotool x11-utils xclip gnome-keyring libsecret-tools
  ripgrep zip unzip p7zip-full inotify-tools
  chromium # the browser tools run against it (headless, through a --no-sandbox wrapper)
  nodejs # JSON.parse parity of the theme reader; npm for third_party/
)

# The fuzz targets need clang 16 (std::expected with libstdc++ 12) and its libFuzzer runtime.
if [ -n "${TARN_FUZZ_DEPS:-}" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm-fetched sources (grammars, headers) live under third_party/node_modules.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/third_party/package-lock.json" ]; then
  if [ ! -d "$here/third_party/node_modules" ] ||
     [ "$here/third_party/package-lock.json" -nt "$here/third_party/node_modules/.package-lock.json" ]; then
    (cd "$here/third_party" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
fi
