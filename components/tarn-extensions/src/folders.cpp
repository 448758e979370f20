/*
 * Derives the folders below ".tarn" in the home folder, or in the working directory when no home
 * is known. The storage and extensions folders are also created when asked for; the data folder is
 * not.
 */
#include "tarn/extensions/folders.hpp"

#include <system_error>

#include "tarn/dirs/known_folders.hpp"

namespace tarn::extensions {
namespace {

std::filesystem::path tarn_home() {
  return dirs::home().value_or(".") / ".tarn";
}

std::filesystem::path created(std::filesystem::path dir) {
  // A failure to create is dropped here, so it surfaces when the caller uses the path.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

} // namespace

std::filesystem::path data_dir() {
  return tarn_home() / "data";
}

std::filesystem::path global_storage_dir() {
  return created(tarn_home() / "data" / "User" / "globalStorage");
}

std::filesystem::path extensions_dir() {
  return created(tarn_home() / "extensions");
}

} // namespace tarn::extensions
