// File operations and the terminal of the WSL back end.
#include "tarn/remote/wsl.hpp"

namespace tarn::remote::wsl {

namespace {
Error unavailable() {
  return Error("file operations are not available on WSL connections yet");
}
} // namespace

Result<std::string> WslTransport::read_file(std::string_view) {
  return std::unexpected(unavailable());
}
Result<void> WslTransport::write_file(std::string_view, std::string_view) {
  return std::unexpected(unavailable());
}
Result<std::vector<RemoteDirEntry>> WslTransport::list_dir(std::string_view) {
  return std::unexpected(unavailable());
}
Result<RemoteFileStat> WslTransport::stat(std::string_view) {
  return std::unexpected(unavailable());
}
Result<RemotePty> WslTransport::open_pty(std::uint16_t, std::uint16_t) {
  return std::unexpected(unavailable());
}
Result<void> WslTransport::upload(const std::filesystem::path&, std::string_view) {
  return std::unexpected(unavailable());
}
Result<void> WslTransport::download(std::string_view, const std::filesystem::path&) {
  return std::unexpected(unavailable());
}

} // namespace tarn::remote::wsl
