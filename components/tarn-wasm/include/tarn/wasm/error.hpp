// Errors of the wasm layer: a chain of messages, outermost first, and whether it is a guest trap.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarn::wasm {

struct WasmError {
  std::vector<std::string> chain; // outermost first; never empty
  bool trap = false;

  static WasmError text(std::string message) { return WasmError{{std::move(message)}, false}; }
  static WasmError trap_text(std::string description) {
    return WasmError{{"wasm trap: " + std::move(description)}, true};
  }
  const std::string& message() const { return chain.front(); }
  // The same error under an outer message (the old one becomes its cause).
  WasmError wrap(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
};

} // namespace tarn::wasm
