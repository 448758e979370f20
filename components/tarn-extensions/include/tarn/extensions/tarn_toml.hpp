// The `tarn.toml` manifest of a WebAssembly extension (TOML 1.0). Every record may also be
// written as an array of its values in declared order. A failed read names the key path:
//   "missing field `wasm` for key `extension`",
//   "invalid type: integer, expected a string for key `extension.version`".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::extensions {

struct TarnTomlCommand {
  std::string id;
  std::string title;
};

struct TarnTomlExtension {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::string wasm; // the component file, relative to the folder holding tarn.toml
};

struct TarnTomlActivation {
  std::vector<std::string> events;
};

struct TarnTomlContributes {
  std::vector<std::string> languages;
  std::vector<TarnTomlCommand> commands;
};

struct TarnTomlManifest {
  TarnTomlExtension extension;
  std::optional<TarnTomlActivation> activation;
  std::optional<TarnTomlContributes> contributes;

  static std::expected<TarnTomlManifest, std::string> deserialize(std::string_view text);
};

} // namespace tarn::extensions
