// The image build context: the workspace tree as a TAR archive in memory (ustar headers with GNU
// long-name and long-link entries). Entries are named by their path relative to the folder
// ("sub/file"); symbolic links are stored as links, never followed, so nothing outside the folder
// reaches the daemon.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tarn/remote/container/error.hpp"

namespace tarn::remote::container {

// The archive's bytes, closed with 1024 zero bytes. Error: "archiving {folder}" over the first
// file-system error.
std::expected<std::string, Error> build_context_tar(const std::filesystem::path& folder);

} // namespace tarn::remote::container
