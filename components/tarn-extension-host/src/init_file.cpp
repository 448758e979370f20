// Writes the init-data file in a private folder of its own; see init_file.hpp for why. The files
// still live are counted, so the core's end can remove them after it has ended the hosts.
#include "init_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/extension_host/supervisor.hpp"
#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/write_all.hpp"

namespace tarn::extension_host {

namespace fs = std::filesystem;

namespace {

struct LiveFiles {
  std::mutex mutex;
  std::set<fs::path> files;
};

LiveFiles& live_files() {
  static LiveFiles* live = new LiveFiles; // never destroyed: the end path may run at exit
  return *live;
}

void remove_file_and_folder(const fs::path& file) {
  ::unlink(file.c_str());
  ::rmdir(file.parent_path().c_str());
}

} // namespace

std::expected<fs::path, std::string> write_init_file(const std::string& session_id,
                                                     std::string_view text) {
  std::string folder = (dirs::temp() / "tarn-ext-host-XXXXXX").string();
  if (!::mkdtemp(folder.data()))
    return std::unexpected(os_error_text(errno));
  const fs::path path = fs::path(folder) / ("tarn-init-" + session_id + ".json");
  {
    // Counted before the file exists, so an end that comes meanwhile still finds the folder.
    std::lock_guard lock(live_files().mutex);
    live_files().files.insert(path);
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = fd.get() < 0 ? errno : 0;
  if (fd.get() >= 0)
    if (auto w = write_all(fd.get(), text); !w)
      error = w.error();
  if (error != 0) {
    remove_init_file(path);
    return std::unexpected(os_error_text(error));
  }
  return path;
}

void remove_init_file(const fs::path& file) {
  std::lock_guard lock(live_files().mutex);
  live_files().files.erase(file);
  remove_file_and_folder(file);
}

void remove_host_init_folders() {
  std::lock_guard lock(live_files().mutex);
  for (const auto& file : live_files().files)
    remove_file_and_folder(file);
  live_files().files.clear();
}

} // namespace tarn::extension_host
