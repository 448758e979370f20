// Where extensions and their storage live: ".tarn" in the user's home folder ("." when the
// home folder is unknown), looked up afresh on every call.
//   data folder            .tarn/data                        (not created)
//   global storage folder  .tarn/data/User/globalStorage     (created with its parents)
//   user extensions folder .tarn/extensions                  (created with its parents)
// A folder that cannot be created is not reported; its later use fails in its own place.
#pragma once

#include <filesystem>

namespace tarn::extensions {

std::filesystem::path data_dir();
std::filesystem::path global_storage_dir();
std::filesystem::path extensions_dir();

} // namespace tarn::extensions
