// File operations of the SSH back end: the SSH forms of the shell-command file operations.
#include "tarn/remote/files.hpp"
#include "tarn/remote/ssh.hpp"

namespace tarn::remote::ssh {

// Hands over the transport itself, on which the helper carries out its work; there is no Form
// argument here or in write_file, so SSH and WSL make the same call.
Result<std::string> SshTransport::read_file(std::string_view path) {
  return files::read_file(*this, path);
}
Result<void> SshTransport::write_file(std::string_view path, std::string_view content) {
  return files::write_file(*this, path, content);
}
// Form::ssh selects the SSH variant of a helper that WSL calls with Form::plain, so a change in
// the helper can reach both back ends.
Result<std::vector<RemoteDirEntry>> SshTransport::list_dir(std::string_view path) {
  return files::list_dir(*this, path, files::Form::ssh);
}
Result<RemoteFileStat> SshTransport::stat(std::string_view path) {
  return files::stat(*this, path, files::Form::ssh);
}
Result<void> SshTransport::upload(const std::filesystem::path& local, std::string_view remote) {
  return files::upload(*this, local, remote, files::Form::ssh);
}
Result<void> SshTransport::download(std::string_view remote, const std::filesystem::path& local) {
  return files::download(*this, remote, local, files::Form::ssh);
}

} // namespace tarn::remote::ssh
