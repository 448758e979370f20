// ProfileStore: the folder that holds "profiles.json" and "profile-associations.json" (the user
// data directory), behind the one lock that the four profile commands share.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tarn::profiles {

std::filesystem::path profiles_file(const std::filesystem::path& dir); // "profiles.json"
std::filesystem::path
associations_file(const std::filesystem::path& dir); // "profile-associations.json"

class ProfileStore {
public:
  explicit ProfileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  std::mutex& mutex() { return mutex_; }

private:
  std::filesystem::path dir_;
  std::mutex mutex_;
};

// Creates the user data directory with its missing parents and makes the store for it.
// Error: "create UserData: " + the system's message.
std::expected<std::shared_ptr<ProfileStore>, std::string>
prepare_profile_store(const std::filesystem::path& user_data_dir);

} // namespace tarn::profiles
