// WASI preview 2 at 0.2.6 for extensions, synchronous: random, clocks, cli (no arguments, no
// environment, empty stdin, stdout and stderr to the application log, no terminal), io (error,
// poll, streams), a file system without preopened directories (every descriptor operation answers
// bad-descriptor) and sockets without a network (every socket creation, name lookup and socket
// operation answers access-denied). Components importing any 0.2.x version link against these
// (semver-compatible).
#pragma once

#include <expected>

#include "tarn/wasm/component.hpp"

namespace tarn::wasm::wasi {

inline constexpr const char* kVersion = "0.2.6";

std::expected<void, WasmError> add_to_linker(Linker& linker);

} // namespace tarn::wasm::wasi
