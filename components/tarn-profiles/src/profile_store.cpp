// The profile store's folder and file names.
#include "tarn/profiles/profile_store.hpp"

#include <system_error>

namespace tarn::profiles {

// Fixes the names of the two files inside a given folder, and makes a ProfileStore only once its
// folder exists.
std::filesystem::path profiles_file(const std::filesystem::path& dir) {
  return dir / "profiles.json";
}

std::filesystem::path associations_file(const std::filesystem::path& dir) {
  return dir / "profile-associations.json";
}

std::expected<std::shared_ptr<ProfileStore>, std::string>
prepare_profile_store(const std::filesystem::path& user_data_dir) {
  std::error_code ec;
  // A folder that is already there is no error, so preparing the same directory again succeeds.
  std::filesystem::create_directories(user_data_dir, ec);
  if (ec)
    return std::unexpected("create UserData: " + ec.message() + " (os error " +
                           std::to_string(ec.value()) + ")");
  return std::make_shared<ProfileStore>(user_data_dir);
}

} // namespace tarn::profiles
