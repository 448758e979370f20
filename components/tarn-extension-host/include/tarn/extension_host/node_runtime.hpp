// The lookup of the Node.js runtime that runs the extension host: the bundled candidates first
// (the environment's override, then the resources folder), then "node" on the executable search
// path. A candidate counts when `--version` can be run and waited for, whatever its exit code.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/extension_host/config.hpp"
#include "tarn/extension_host/error.hpp"

namespace tarn::extension_host {

struct NodeRuntime {
  std::string path;
  std::optional<std::string> version; // trimmed `--version` output, when valid UTF-8, not empty
  std::string source;                 // "bundled" or "system"
  bool bundled = false;
};

inline constexpr std::string_view kNodeNotFound =
    "Node runtime not found. Bundle Node with TARN or install Node.js (>=18).";

std::expected<NodeRuntime, ExtensionHostError> find_node_runtime(const PlatformConfig& config);

// The path `find_node_runtime` picks when its first candidate answers: the first bundled path
// with something at it, else "node". Nothing is run.
std::string likely_node_runtime_path(const PlatformConfig& config);

} // namespace tarn::extension_host
