// Installer launch and relaunch. Both must outlive the core, which is about to end: they are the
// only children started without a parent-death signal.
#include "tarn/update/install.hpp"

#include <sys/stat.h>

#include "tarn/process/process.hpp"
#include "tarn/utf8.hpp"

namespace tarn::update::install {

// Starts a downloaded package's installer, or the application again, as a child that is not tied
// to this process's life. The extension picks the way: an exe is made executable and run itself,
// an msi is handed to msiexec, and anything else is refused. Both installers and relaunch go
// through spawn_detached, whose error number they wrap into an installer error.
std::string installer_extension(const std::filesystem::path& package) {
  const std::string name = package.filename().string();
  if (name == "..")
    return "";
  // Only the last dot counts, so "a.tar.GZ" gives "gz". A name whose only dot comes first, such as
  // ".exe", has no extension.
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

// Success means only that the child was started; its exit status is not waited for.
std::expected<void, int> spawn_detached(const std::string& program,
                                        const std::vector<std::string>& args) {
  process::Command cmd{.program = program,
                       .args = args,
                       .stdin_mode = process::Stdio::null,
                       .stdout_mode = process::Stdio::core_stderr,
                       .stderr_mode = process::Stdio::core_stderr,
                       .parent_death_signal = 0};
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(child.error().code);
  return {}; // dropping the handle leaves the running child to the process layer's reaper
}

std::expected<void, UpdateError> run_windows_installer(const std::filesystem::path& package) {
  const std::string ext = installer_extension(package);
  if (ext == "exe") {
    // download_to_file creates the package with mode 0600, so it could not be executed without
    // this.
    if (::chmod(package.c_str(), 0700) != 0)
      return std::unexpected(UpdateError::installer("installer spawn: " + os_error_text(errno)));
    if (auto r = spawn_detached(package.string(), {"/S", "/UPDATE", "/NCRC"}); !r)
      return std::unexpected(
          UpdateError::installer("installer spawn: " + os_error_text(r.error())));
    return {};
  }
  if (ext == "msi") {
    if (auto r = spawn_detached("msiexec",
                                {"/i", package.string(), "/qn", "/norestart", "/promptrestart"});
        !r)
      return std::unexpected(UpdateError::installer("msiexec spawn: " + os_error_text(r.error())));
    return {};
  }
  return std::unexpected(UpdateError::installer("unsupported Windows installer format: ." + ext));
}

std::expected<void, UpdateError> relaunch(const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path target = executable;
  // When the given path is no regular file, the running program's own path is used. If that link
  // cannot be read either, the given path stays and the spawn reports the failure.
  if (!std::filesystem::is_regular_file(executable, ec)) {
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
      target = self;
  }
  if (auto r = spawn_detached(target.string(), {}); !r)
    return std::unexpected(UpdateError::installer("relaunch spawn: " + os_error_text(r.error())));
  return {};
}

} // namespace tarn::update::install
