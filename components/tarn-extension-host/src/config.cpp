// The places of the extension platform, derived from the application's resources folder, the
// development source folder and the user extensions folder.
#include "tarn/extension_host/config.hpp"

#include <algorithm>
#include <system_error>

#include "common.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/utf8.hpp"

namespace tarn::extension_host {
namespace {

namespace fs = std::filesystem;

// `relative` inside the resources folder; nothing when the folder is unknown.
std::optional<fs::path> in_resources(const PlatformConfig& config, std::string_view relative) {
  // Presence is not checked here: a path comes back even when nothing exists at it, and callers
  // test it where that matters.
  if (!config.resources)
    return std::nullopt;
  return *config.resources / relative;
}

} // namespace

// The source tree's folder is used only when the resources one is unknown or absent. Without a
// development source, the resources path is returned even if nothing is there, and with no
// resources folder the result is relative to the working directory.
fs::path builtin_extensions_dir(const PlatformConfig& config) {
  auto dir = in_resources(config, "extensions");
  if (config.dev_source && (!dir || !something_at(*dir)))
    return *config.dev_source / ".." / "extensions";
  return dir ? *dir : fs::path("extensions");
}

std::vector<fs::path> extension_search_paths(const PlatformConfig& config) {
  std::vector<fs::path> candidates = {extensions::extensions_dir(), builtin_extensions_dir(config)};
  if (const auto& source = config.dev_source) {
    std::error_code cwd_ec;
    fs::path cwd = fs::current_path(cwd_ec);
    if (cwd_ec)
      cwd = ".";
    candidates.push_back(*source / ".." / "extensions-rust");
    candidates.push_back(cwd / "dist" / "extensions");
    candidates.push_back(cwd / "extensions");
    candidates.push_back(*source / ".." / "extensions");
  }
  std::vector<fs::path> paths;
  for (auto& candidate : candidates) {
    std::error_code ec;
    // canonical() fails for a folder that does not exist, and the path is then kept as written.
    // Resolving first lets different spellings match: with source /w/src and working directory /w,
    // "/w/src/../extensions" and "/w/extensions" become one entry, kept at its first position.
    fs::path canonical = fs::canonical(candidate, ec);
    fs::path p = ec ? candidate : std::move(canonical);
    if (std::find(paths.begin(), paths.end(), p) == paths.end())
      paths.push_back(std::move(p));
  }
  return paths;
}

fs::path extension_host_script_path(const PlatformConfig& config) {
  auto p = in_resources(config, "extension-host/server.cjs");
  if (p && something_at(*p))
    return *p;
  if (config.dev_source)
    return *config.dev_source / "extension-host" / "server.cjs";
  return p ? *p : fs::path("extension-host/server.cjs");
}

std::vector<std::string> bundled_node_candidates(const PlatformConfig& config) {
  std::vector<std::string> candidates;
  if (config.node_binary)
    candidates.push_back(*config.node_binary);
  for (const char* rel : {"node/node", "bin/node", "node"})
    if (auto p = in_resources(config, rel))
      candidates.push_back(p->string());
  if (config.dev_source)
    candidates.push_back((*config.dev_source / "bin" / "node").string());
  // The test is for presence at the path, not a search: a bare "node" in `node_binary` stays only
  // if the working directory holds it. Order is kept, so the override remains first.
  std::erase_if(candidates, [](const std::string& c) {
    return c.empty() || !valid_utf8(c) || !something_at(c);
  });
  return candidates;
}

} // namespace tarn::extension_host
