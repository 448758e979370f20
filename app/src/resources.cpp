#include "tarn/app/resources.hpp"

#include <cstdlib>
#include <system_error>

#include "tarn/app/app.hpp"

namespace tarn::app {

std::expected<std::filesystem::path, std::string> resources_dir(const App& app) {
  if (app.headless())
    if (const char* dir = std::getenv("TARN_RESOURCE_DIR"); dir && *dir)
      return std::filesystem::path(dir);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected("cannot locate the executable: " + ec.message());
  return exe.parent_path() / "resources";
}

std::expected<std::filesystem::path, std::string> resolve_resource_path(const App& app,
                                                                        std::string_view relative) {
  auto dir = resources_dir(app);
  if (!dir)
    return std::unexpected(dir.error());
  return *dir / relative;
}

} // namespace tarn::app
