// Known folders on Linux. Both the roaming and the local application-data folders are
// $XDG_DATA_HOME (an absolute path), else $HOME/.local/share; with neither, the folder is unknown.
// Home is $HOME; the temporary folder is $TMPDIR, else /tmp. Nothing is created here.
#pragma once

#include <filesystem>
#include <optional>

namespace tarn::dirs {

std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> home();
std::filesystem::path temp();

} // namespace tarn::dirs
