// Known folders from the environment.
#include "tarn/dirs/known_folders.hpp"

#include <cstdlib>

namespace tarn::dirs {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> data_home() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute())
    return xdg;
  if (auto h = home())
    return *h / ".local" / "share";
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> home() {
  return env_path("HOME");
}
std::optional<std::filesystem::path> roaming_app_data() {
  return data_home();
}
std::optional<std::filesystem::path> local_app_data() {
  return data_home();
}

std::filesystem::path temp() {
  if (auto t = env_path("TMPDIR"); t && t->is_absolute())
    return *t;
  return "/tmp";
}

} // namespace tarn::dirs
