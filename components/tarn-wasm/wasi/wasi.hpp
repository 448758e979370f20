// WASI preview 2 at 0.2.6 for extensions, synchronous: random, clocks, cli (no arguments, no
// environment, empty stdin, stdout and stderr to the application log, no terminal), io (error,
// poll, streams) and a file system without preopened directories. Components importing any 0.2.x
// version link against these (semver-compatible).
#pragma once

#include <expected>

#include "tarn/wasm/component.hpp"

namespace tarn::wasm::wasi {

inline constexpr const char* kVersion = "0.2.6";

std::expected<void, WasmError> add_to_linker(Linker& linker);

} // namespace tarn::wasm::wasi
