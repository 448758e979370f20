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
  # wasm extensions: V8's runtime libraries, and the C guest toolchain of the tests
  libicu72 libuv1 libc-ares2 libnghttp2-14 libbrotli1 libssl3 zlib1g clang-14 lld-14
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

# V8 comes from Debian's libnode, unpacked into third_party/libnode: apt cannot install libnode-dev
# beside the NodeSource nodejs package (conflicting Provides), and we only need the library and headers.
here=$(cd "$(dirname "$0")/.." && pwd)
libnode_version=18.20.4+dfsg-1~deb12u3
if [ ! -f "$here/third_party/libnode/.version" ] ||
   [ "$(cat "$here/third_party/libnode/.version")" != "$libnode_version" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && chmod 755 . && apt-get download "libnode108=$libnode_version" "libnode-dev=$libnode_version")
  rm -rf "$here/third_party/libnode"
  mkdir -p "$here/third_party/libnode"
  for d in "$tmp"/*.deb; do dpkg-deb -x "$d" "$here/third_party/libnode"; done
  echo "$libnode_version" >"$here/third_party/libnode/.version"
  rm -rf "$tmp"
fi

# npm-fetched sources (grammars, headers) live under third_party/node_modules.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/third_party/package-lock.json" ]; then
  if [ ! -d "$here/third_party/node_modules" ] ||
     [ "$here/third_party/package-lock.json" -nt "$here/third_party/node_modules/.package-lock.json" ]; then
    (cd "$here/third_party" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
fi
