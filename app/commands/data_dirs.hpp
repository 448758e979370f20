// The application's data directories: the application data directory is the roaming
// application-data folder joined with the application identifier; the user data directory is
// that joined with "UserData". Every call resolves them again; nothing is created here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarn::app {

// The application identifier of the embedded configuration; it names the application data
// directory.
std::string app_identifier();

// The application data directory, or the error "unknown path" when the folder is unknown.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();
// The user data directory, or "failed to resolve app data dir: unknown path".
std::expected<std::filesystem::path, std::string> resolve_user_data_dir();

} // namespace tarn::app
