// The application's resources folder: "resources" beside the executable. Under `--headless`
// only, TARN_RESOURCE_DIR replaces it, so tests can point it at a fixture. And what the extension
// platform is told about the application: that folder, a development build's source folder and
// the environment's overrides.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tarn/extension_host/config.hpp"

namespace tarn::app {

class App;

std::expected<std::filesystem::path, std::string> resources_dir(const App& app);
// Gathered afresh for each call, as the environment may change between calls.
extension_host::PlatformConfig extension_platform_config(const App& app);

} // namespace tarn::app
