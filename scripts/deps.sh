#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries
  nlohmann-json3-dev libfmt-dev libboost-dev libboost-system-dev libtbb-dev libcurl4-openssl-dev
  libsqlite3-dev sqlite3 libonig-dev libre2-dev libpcre2-dev libicu-dev libssl-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev libtomlplusplus-dev libssh-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev python3
  python3-onnx python3-numpy # the stand-in embedding model (scripts/make_test_model.py), the
                             # summariser reference
  xvfb xauth dbus xdotool x11-utils xclip gnome-keyring libsecret-tools
  imagemagick # import: screenshots of the Xvfb display of make run
  ripgrep zip unzip p7zip-full inotify-tools
  linux-source-6.1 # document ingest benchmark: the kernel's Documentation tree
  # npm sources (third_party/) and the tree-sitter reference runs; real-code corpora
  # Node.js also runs the JSON.parse parity checks of the theme reader
  nodejs librust-syn-dev librust-regex-dev golang-1.19-src
  # updater and proxy: signatures, test CA, network namespaces
  minisign openssl util-linux iproute2
  openssh-server # the SSH tests and benchmarks run their own sshd on loopback
  # language servers and debug adapters the tests drive; RFC 3986 checks of root URIs
  liburiparser-dev clangd python3-pylsp lldb-16 python3-debugpy
  # shells the terminal tests run
  zsh fish tmux libvterm-dev # libvterm: reference screen for the cell grid tests
  # wasm extensions: V8's runtime libraries, and the C guest toolchain of the tests
  libicu72 libuv1 libc-ares2 libnghttp2-14 libbrotli1 libssl3 zlib1g clang-14 lld-14
  chromium # the browser tools run against it (headless, through a --no-sandbox wrapper)
  curl # the completion round-trip peer
)
# Debian's nodejs comes without npm; a Node.js build that ships its own npm conflicts with the package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# The fuzz targets need clang 16 (std::expected with libstdc++ 12) and its libFuzzer runtime.
if [ -n "${TARN_FUZZ_DEPS:-}" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

# One query for the whole list: a package is present when its status reads "install ok installed".
# dpkg-query prints nothing for a package it has never heard of, so anything not listed as
# installed is missing.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[${name%%:*}]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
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

lock="$here/third_party/package-lock.json"
stamp="$here/third_party/node_modules/.tarn-installed-lock.json"
if [ -f "$lock" ] && ! cmp -s "$lock" "$stamp"; then
  (cd "$here/third_party" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$lock" "$stamp"
fi
