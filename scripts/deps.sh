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
  imagemagick # import: screenshots of the Xvfb display of make run
  ripgrep zip unzip p7zip-full inotify-tools
  # npm sources (third_party/) and the tree-sitter reference runs; real-code corpora
  nodejs librust-syn-dev golang-1.19-src
  # HTTP client, updater and proxy: IDNA, signatures, test CA, network namespaces
  libidn2-dev minisign openssl util-linux iproute2
  # language servers and debug adapters the tests drive; RFC 3986 checks of root URIs
  liburiparser-dev clangd python3-pylsp lldb-16 python3-debugpy
  # shells the terminal tests run
  zsh fish tmux
)
# Debian's nodejs comes without npm; a Node.js build that ships its own npm conflicts with the package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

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

# npm-fetched sources (grammars, headers, test peers) live under third_party/node_modules. They are
# installed again whenever package-lock.json differs from the copy kept by the last install.
here=$(cd "$(dirname "$0")/.." && pwd)
lock="$here/third_party/package-lock.json"
stamp="$here/third_party/node_modules/.tarn-installed-lock.json"
if [ -f "$lock" ] && ! cmp -s "$lock" "$stamp"; then
  (cd "$here/third_party" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$lock" "$stamp"
fi
