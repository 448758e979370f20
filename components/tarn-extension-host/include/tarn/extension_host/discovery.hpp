// Extension discovery: the two manifest readers (package.json and tarn.toml), the classification
// of a folder by where it lies, and the scan of the search folders that keeps the newest version
// of each id. Nothing is cached; every call reads the folders again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tarn/extension_host/config.hpp"
#include "tarn/extensions/discovered.hpp"

namespace tarn::extension_host {

// Sorted by id bytes; unreadable folders and broken manifests are left out silently, and so are
// the disabled ids and folders an interrupted install or uninstall left behind.
std::vector<extensions::DiscoveredExtension>
scan_extensions(const PlatformConfig& config,
                const std::vector<std::filesystem::path>& search_paths);

std::expected<extensions::DiscoveredExtension, std::string>
read_package_json_extension(const PlatformConfig& config, const std::filesystem::path& folder);

// ("builtin", true), ("user", false) or ("external", false), by whole path components.
std::pair<std::string, bool> classify_extension_location(const PlatformConfig& config,
                                                         const std::filesystem::path& folder);

} // namespace tarn::extension_host
