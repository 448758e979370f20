// Known folders on Linux. Both the roaming and the local application-data folders are
// $XDG_DATA_HOME (an absolute path), else $HOME/.local/share; with neither, the folder is unknown.
// Home is $HOME; the temporary folder is $TMPDIR (an absolute path), else /tmp. Nothing is created
// or checked here, and nothing throws: a write into a temporary folder that is missing fails with
// the system's own error.
#pragma once

#include <filesystem>
#include <optional>

namespace tarn::dirs {

std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> home();
// Always absolute: a relative $TMPDIR is ignored, so no temporary file lands in the working folder.
std::filesystem::path temp();

} // namespace tarn::dirs
