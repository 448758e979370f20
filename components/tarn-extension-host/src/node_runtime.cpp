// The Node.js lookup: each candidate is asked for its version, within a bound.
#include "tarn/extension_host/node_runtime.hpp"

#include <chrono>

#include "common.hpp"
#include "tarn/process/process.hpp"

namespace tarn::extension_host {
namespace {

// One `path --version` run: nullopt when it could not be started (or did not end within its
// bound), else the trimmed output when usable.
std::optional<std::optional<std::string>> run_node_version(const std::string& path) {
  process::Command cmd;
  cmd.program = path;
  cmd.args = {"--version"};
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::null;
  // A program that never answers must not hold the platform's start forever.
  auto r = process::run(cmd, {.timeout = std::chrono::seconds(20)});
  if (!r || !r->status)
    return std::nullopt;
  const auto text = trim(r->stdout_bytes);
  if (text.empty() || !valid_utf8(text))
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

} // namespace

std::string likely_node_runtime_path(const PlatformConfig& config) {
  auto candidates = bundled_node_candidates(config);
  return candidates.empty() ? std::string("node") : std::move(candidates.front());
}

std::expected<NodeRuntime, ExtensionHostError> find_node_runtime(const PlatformConfig& config) {
  for (const auto& c : bundled_node_candidates(config))
    if (auto v = run_node_version(c))
      return NodeRuntime{c, std::move(*v), "bundled", true};
  // Then the executable search path; "node.exe" and "node" are one name here.
  if (auto v = run_node_version("node"))
    return NodeRuntime{"node", std::move(*v), "system", false};
  return std::unexpected(ExtensionHostError(std::string(kNodeNotFound)));
}

} // namespace tarn::extension_host
