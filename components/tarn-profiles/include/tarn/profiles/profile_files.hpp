// Reading and writing "profiles.json" and "profile-associations.json". Loads answer the empty
// list or record when the file is missing or empty; saves write the indented form to a temporary
// file of their own in the same folder, flush it and rename it over the target, so a reader sees
// the old file or the new one, never a mixture, and two saves at once (two cores on one data
// folder) each leave a whole file. A target that is a link to a file stays a link; one that is
// not a regular file fails with "not a regular file".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/profiles/records.hpp"

namespace tarn::profiles {

// Errors are texts: the system's message with " (os error N)", or the JSON reader's cause with
// " at line L column C".
std::expected<std::vector<StoredUserDataProfile>, std::string>
load_profiles(const std::filesystem::path& dir);
std::expected<void, std::string> save_profiles(const std::filesystem::path& dir,
                                               const std::vector<StoredUserDataProfile>& profiles);

std::expected<StoredProfileAssociations, std::string>
load_associations(const std::filesystem::path& dir);
std::expected<void, std::string> save_associations(const std::filesystem::path& dir,
                                                   const StoredProfileAssociations& value);

// Re-lays compact JSON text (no white space outside strings) in the indented form: two spaces a
// level, "key": value, "[]" and "{}" for empty containers, no line feed at the end.
std::string indent_compact_json(std::string_view compact);

} // namespace tarn::profiles
