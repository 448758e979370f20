// Writes the init-data file in a private folder of its own; see init_file.hpp for why.
#include "init_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/write_all.hpp"

namespace tarn::extension_host {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> write_init_file(const std::string& session_id,
                                                     std::string_view text) {
  std::string folder = (dirs::temp() / "tarn-ext-host-XXXXXX").string();
  if (!::mkdtemp(folder.data()))
    return std::unexpected(os_error_text(errno));
  const fs::path path = fs::path(folder) / ("tarn-init-" + session_id + ".json");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = fd.get() < 0 ? errno : 0;
  if (fd.get() >= 0)
    if (auto w = write_all(fd.get(), text); !w)
      error = w.error();
  if (error != 0) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return std::unexpected(os_error_text(error));
  }
  return path;
}

void remove_init_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(file.parent_path(), ignored);
}

} // namespace tarn::extension_host
