// The core's own files below one of its data folders: log files, the zsh start-up files, model
// downloads, the semantic index's vector file. The data folder itself (as configured, with
// XDG_DATA_HOME) may be a link and is followed; below it no link is followed, no open blocks, and
// a link or what is not a regular file (a folder, for folders) is refused, with ENODEV ("not a
// regular file" in read_error_text), so nothing planted there is written through, waited on or
// read.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

// The folder `below` ("/"-separated, "" for the data folder itself) of the data folder `base`,
// as an O_PATH descriptor; missing folders on the way are made with `mode` when `create` is set.
// A link on the way fails with ENODEV, a file with ENOTDIR.
std::expected<UniqueFd, int> open_data_folder(const std::filesystem::path& base,
                                              std::string_view below, bool create,
                                              mode_t mode = 0777);

// The file `below` of the data folder `base`, opened with `flags` (O_CREAT makes it with `mode`
// less the umask) and its status. A link at it or on the way, or a FIFO, socket or device there,
// fails with ENODEV; a folder with EISDIR.
std::expected<ContentFile, int> open_data_file(const std::filesystem::path& base,
                                               std::string_view below, int flags,
                                               mode_t mode = 0666);
// The same beneath an open folder (from open_data_folder).
std::expected<ContentFile, int> open_data_file_at(int dir, std::string_view below, int flags,
                                                  mode_t mode = 0666);

} // namespace tarn
