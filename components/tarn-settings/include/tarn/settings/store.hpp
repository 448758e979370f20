// SettingsStore: the one settings state of the process, behind a reader/writer lock. Start-up
// creates it with the defaults; the setup hook pre-loads the user file through load_user_file.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "tarn/settings/settings.hpp"

namespace tarn::settings {

class SettingsStore {
public:
  SettingsStore() : settings_(new_with_defaults()) {}

  // Loads the user settings file under the write lock. The error text is the outermost message
  // only ("failed to read user settings file", "failed to parse JSONC").
  std::expected<void, std::string> load_user_file(const std::filesystem::path& path) {
    std::unique_lock lock(mutex_);
    auto r = settings::load_user_file(settings_, path);
    if (!r)
      return std::unexpected(r.error().message());
    return {};
  }

  // Runs `f(const Settings&)` under read access, `f(Settings&)` under write access.
  template <class F> decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const Settings&>(settings_));
  }
  template <class F> decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(settings_);
  }

private:
  mutable std::shared_mutex mutex_;
  Settings settings_;
};

} // namespace tarn::settings
