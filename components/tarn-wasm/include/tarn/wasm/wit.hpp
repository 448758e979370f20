// A reader of the WIT the world is written in (packages, interfaces with records, enumerations,
// type aliases, `use` and functions), giving resolved types, and the world compiled into the host.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/wasm/types.hpp"

namespace tarn::wasm {

struct WitInterface {
  std::map<std::string, ValTypePtr, std::less<>> types;
  std::vector<std::pair<std::string, FuncType>> functions; // in declaration order
};

struct WitPackage {
  std::string name;    // "tarn:extension"
  std::string version; // "0.1.0"
  std::map<std::string, WitInterface, std::less<>> interfaces;
};

std::expected<WitPackage, std::string> parse_wit(std::string_view text);

// The host's world: tarn:extension@0.1.0 as compiled in.
const WitPackage& extension_world();

} // namespace tarn::wasm
