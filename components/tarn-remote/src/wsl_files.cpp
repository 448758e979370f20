// File operations and the terminal of the WSL back end. There is no `\\wsl$` share on Linux, so
// `write_file` runs the base64 command in the distribution instead (`wsl_share_path` keeps the
// share's path rule).
#include "tarn/remote/files.hpp"
#include "tarn/remote/wsl.hpp"

namespace tarn::remote::wsl {

Result<std::string> WslTransport::read_file(std::string_view path) {
  return files::read_file(*this, path);
}
Result<void> WslTransport::write_file(std::string_view path, std::string_view content) {
  return files::write_file(*this, path, content);
}
Result<std::vector<RemoteDirEntry>> WslTransport::list_dir(std::string_view path) {
  return files::list_dir(*this, path, files::Form::plain);
}
Result<RemoteFileStat> WslTransport::stat(std::string_view path) {
  return files::stat(*this, path, files::Form::plain);
}
Result<RemotePty> WslTransport::open_pty(std::uint16_t, std::uint16_t) {
  return std::unexpected(Error("WSL PTY not yet implemented \u2014 use tarn-terminal instead"));
}
Result<void> WslTransport::upload(const std::filesystem::path& local, std::string_view remote) {
  return files::upload(*this, local, remote, files::Form::plain);
}
Result<void> WslTransport::download(std::string_view remote, const std::filesystem::path& local) {
  return files::download(*this, remote, local, files::Form::plain);
}

} // namespace tarn::remote::wsl
