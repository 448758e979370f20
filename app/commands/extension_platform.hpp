// Extension discovery: the search folders, the built-in folder, the two manifest readers, the
// classification of a folder, and the scan that keeps the newest version of each id. Nothing is
// cached; every call reads the folders again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tarn/extensions/discovered.hpp"

namespace tarn::app {
class App;
}

namespace tarn::app::commands::extension_platform {

// The user extensions folder, then the built-in one; canonical where possible, duplicates
// dropped. A development build (TARN_DEV_FALLBACKS) adds folders of the source tree.
std::vector<std::filesystem::path> extension_search_paths(const App& app);
std::filesystem::path builtin_extensions_dir(const App& app);

// Sorted by id bytes; unreadable folders and broken manifests are left out silently.
std::vector<extensions::DiscoveredExtension>
scan_extensions(const App& app, const std::vector<std::filesystem::path>& search_paths);

std::expected<extensions::DiscoveredExtension, std::string>
read_package_json_extension(const App& app, const std::filesystem::path& folder);
std::expected<extensions::DiscoveredExtension, std::string>
read_tarn_toml_extension(const App& app, const std::filesystem::path& folder);

// ("builtin", true), ("user", false) or ("external", false), by whole path components.
std::pair<std::string, bool> classify_extension_location(const App& app,
                                                         const std::filesystem::path& folder);

} // namespace tarn::app::commands::extension_platform
