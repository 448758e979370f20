// Installer launch and relaunch through posix_spawn.
#include "tarn/update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tarn/utf8.hpp"

extern char** environ;

namespace tarn::update::install {

std::string installer_extension(const std::filesystem::path& package) {
  const std::string name = package.filename().string();
  if (name == "..")
    return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return "";
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext))
    return "";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  return ext;
}

std::expected<void, int> spawn_detached(const std::string& program,
                                        const std::vector<std::string>& args, bool search_path) {
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                             : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(rc);
  // Nobody waits for the result; the waiter only reaps the child when it ends.
  std::thread reaper([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  pthread_setname_np(reaper.native_handle(), "tarn-reaper");
  reaper.detach();
  return {};
}

std::expected<void, UpdateError> run_windows_installer(const std::filesystem::path& package) {
  const std::string ext = installer_extension(package);
  if (ext == "exe") {
    if (::chmod(package.c_str(), 0700) != 0)
      return std::unexpected(UpdateError::installer("installer spawn: " + os_error_text(errno)));
    if (auto r = spawn_detached(package.string(), {"/S", "/UPDATE", "/NCRC"}, false); !r)
      return std::unexpected(
          UpdateError::installer("installer spawn: " + os_error_text(r.error())));
    return {};
  }
  if (ext == "msi") {
    if (auto r = spawn_detached(
            "msiexec", {"/i", package.string(), "/qn", "/norestart", "/promptrestart"}, true);
        !r)
      return std::unexpected(UpdateError::installer("msiexec spawn: " + os_error_text(r.error())));
    return {};
  }
  return std::unexpected(UpdateError::installer("unsupported Windows installer format: ." + ext));
}

std::expected<void, UpdateError> relaunch(const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path target = executable;
  if (!std::filesystem::is_regular_file(executable, ec)) {
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
      target = self;
  }
  if (auto r = spawn_detached(target.string(), {}, false); !r)
    return std::unexpected(UpdateError::installer("relaunch spawn: " + os_error_text(r.error())));
  return {};
}

} // namespace tarn::update::install
