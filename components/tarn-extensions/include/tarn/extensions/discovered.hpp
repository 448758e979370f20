// One extension found on disk by discovery, with its JSON form (14 keys in declared order, an
// absent optional as null). Produced by the extension platform's scan; consumed by the extension
// lists, the extension host's init data and the WebAssembly runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarn/extensions/manifest.hpp"
#include "tarn/json/record.hpp"

namespace tarn::extensions {

struct DiscoveredExtension {
  std::string id;
  std::string publisher;
  std::string name;
  std::string display_name;
  std::string version;
  std::string path;
  ExtensionKind kind = ExtensionKind::node;
  std::optional<std::string> main;
  std::optional<std::string> browser;
  std::optional<std::string> wasm_binary;
  std::string source; // "builtin", "user" or "external"
  bool builtin = false;
  std::vector<std::string> activation_events;
  std::vector<std::string> contributes_keys;
};

const json::RecordSpec<DiscoveredExtension>& record_spec(json::Tag<DiscoveredExtension>);

} // namespace tarn::extensions
