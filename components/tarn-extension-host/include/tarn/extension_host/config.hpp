// What the extension platform is told about the application it serves, and the places that
// follow from it: the built-in extensions folder, the extension search folders, the host script
// and the bundled Node.js candidates. The folders of the user's home (.tarn/...) are looked up
// through tarn-extensions where they are used, so their creation happens where it always did.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn::extension_host {

struct PlatformConfig {
  // The application's resources folder, when it could be found: the host script, a bundled
  // Node.js and the built-in extensions live there.
  std::optional<std::filesystem::path> resources;
  // Set only in a development build: the source folder whose neighbours discovery and the
  // lookups fall back to. Never in a release or in CI, so a folder's own extensions never run.
  std::optional<std::filesystem::path> dev_source;
  // TARN_NODE_BINARY (set and valid UTF-8): the runtime tried before the bundled ones.
  std::optional<std::string> node_binary;
  // TARN_DISABLE_EXTENSION_IDS (set and valid UTF-8): comma-separated ids left out of discovery
  // in place of the default one.
  std::optional<std::string> disabled_ids;
};

// "extensions" in the resources folder (a development build falls back to the source tree's).
std::filesystem::path builtin_extensions_dir(const PlatformConfig& config);

// The user extensions folder, then the built-in one; canonical where possible, duplicates
// dropped. A development build adds folders of the source tree.
std::vector<std::filesystem::path> extension_search_paths(const PlatformConfig& config);

// "extension-host/server.cjs" in the resources folder.
std::filesystem::path extension_host_script_path(const PlatformConfig& config);

// The bundled Node.js candidates in lookup order: `node_binary`, then "node/node", "bin/node"
// and "node" in the resources folder; those with nothing at their path are left out.
std::vector<std::string> bundled_node_candidates(const PlatformConfig& config);

} // namespace tarn::extension_host
