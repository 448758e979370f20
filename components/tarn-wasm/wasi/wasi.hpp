// WASI preview 2 at 0.2.6 for extensions, synchronous: the interfaces whose functions take and
// answer plain values (random, insecure random and its seed, the wall clock, the environment and
// exit). Components importing any 0.2.x version link against these (semver-compatible).
#pragma once

#include <expected>

#include "tarn/wasm/component.hpp"

namespace tarn::wasm::wasi {

inline constexpr const char* kVersion = "0.2.6";

std::expected<void, WasmError> add_to_linker(Linker& linker);

} // namespace tarn::wasm::wasi
