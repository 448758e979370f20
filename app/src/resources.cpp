/*
 * Locates the resources directory next to the running executable and fills the extension host's
 * configuration from it, a build-time path and environment variables.
 */
#include "tarn/app/resources.hpp"

#include <cstdlib>
#include <system_error>

#include "tarn/app/app.hpp"
#include "tarn/terminal/shells.hpp"

namespace tarn::app {

std::expected<std::filesystem::path, std::string> resources_dir(const App& app) {
  if (app.headless())
    if (const char* dir = std::getenv("TARN_RESOURCE_DIR"); dir && *dir)
      return std::filesystem::path(dir);
  std::error_code ec;
  // The kernel's link to the running binary makes the result independent of the working directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected("cannot locate the executable: " + ec.message());
  return exe.parent_path() / "resources";
}

extension_host::PlatformConfig extension_platform_config(const App& app) {
  extension_host::PlatformConfig config;
  // A failed lookup is not reported: config.resources stays at its default.
  if (auto dir = resources_dir(app))
    config.resources = std::move(*dir);
#ifdef TARN_DEV_SOURCE_DIR
  config.dev_source = std::filesystem::path(TARN_DEV_SOURCE_DIR);
#endif
  config.node_binary = terminal::env_text("TARN_NODE_BINARY");
  config.disabled_ids = terminal::env_text("TARN_DISABLE_EXTENSION_IDS");
  return config;
}

} // namespace tarn::app
