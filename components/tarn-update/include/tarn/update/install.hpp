// Starting a verified package's installer, and starting the application again.
//
// Children are started without waiting: own process group, standard input /dev/null, standard
// output sent to our standard error, no descriptor of ours beyond those, and reaped by a detached
// waiter when they end.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn/update/error.hpp"

namespace tarn::update::install {

// By extension (ASCII case ignored): "exe" is the package itself, made executable (0700), with
// "/S" "/UPDATE" "/NCRC"; "msi" runs "msiexec" from PATH with "/i" <path> "/qn" "/norestart"
// "/promptrestart". Anything else: "unsupported Windows installer format: .<ext>".
std::expected<void, UpdateError> run_windows_installer(const std::filesystem::path& package);

// Starts `executable` when it is a regular file, else the running executable; no arguments.
std::expected<void, UpdateError> relaunch(const std::filesystem::path& executable);

// The extension as the installer table reads it ("" when there is none).
std::string installer_extension(const std::filesystem::path& package);

// Starts a child as described above; gives the errno of a failed start.
std::expected<void, int> spawn_detached(const std::string& program,
                                        const std::vector<std::string>& args, bool search_path);

} // namespace tarn::update::install
