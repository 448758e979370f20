// The application's resources folder: "resources" beside the executable. Under `--headless`
// only, TARN_RESOURCE_DIR replaces it, so tests can point it at a fixture.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::app {

class App;

std::expected<std::filesystem::path, std::string> resources_dir(const App& app);
// `relative` inside the resources folder; nothing is checked at the result.
std::expected<std::filesystem::path, std::string> resolve_resource_path(const App& app,
                                                                        std::string_view relative);

} // namespace tarn::app
