// File operations of the SSH back end.
#include "tarn/remote/ssh.hpp"

namespace tarn::remote::ssh {

namespace {
Error unavailable() {
  return Error("file operations are not available on SSH connections yet");
}
} // namespace

Result<std::string> SshTransport::read_file(std::string_view) {
  return std::unexpected(unavailable());
}
Result<void> SshTransport::write_file(std::string_view, std::string_view) {
  return std::unexpected(unavailable());
}
Result<std::vector<RemoteDirEntry>> SshTransport::list_dir(std::string_view) {
  return std::unexpected(unavailable());
}
Result<RemoteFileStat> SshTransport::stat(std::string_view) {
  return std::unexpected(unavailable());
}
Result<void> SshTransport::upload(const std::filesystem::path&, std::string_view) {
  return std::unexpected(unavailable());
}
Result<void> SshTransport::download(std::string_view, const std::filesystem::path&) {
  return std::unexpected(unavailable());
}

} // namespace tarn::remote::ssh
