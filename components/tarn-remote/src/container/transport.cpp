// The container back end of RemoteTransport.
#include "tarn/remote/container/transport.hpp"

namespace tarn::remote::container {
namespace {

Error files_unavailable() {
  return Error("file operations are not available on container connections yet");
}

} // namespace

Result<ExecOutput> ContainerTransport::exec(std::string_view command) {
  return exec_in_container(target_.docker, target_.container_id, command, target_.remote_user);
}

Result<std::string> ContainerTransport::read_file(std::string_view) {
  return std::unexpected(files_unavailable());
}
Result<void> ContainerTransport::write_file(std::string_view, std::string_view) {
  return std::unexpected(files_unavailable());
}
Result<std::vector<RemoteDirEntry>> ContainerTransport::list_dir(std::string_view) {
  return std::unexpected(files_unavailable());
}
Result<RemoteFileStat> ContainerTransport::stat(std::string_view) {
  return std::unexpected(files_unavailable());
}
Result<void> ContainerTransport::upload(const std::filesystem::path&, std::string_view) {
  return std::unexpected(files_unavailable());
}
Result<void> ContainerTransport::download(std::string_view, const std::filesystem::path&) {
  return std::unexpected(files_unavailable());
}

Result<RemotePty> ContainerTransport::open_pty(std::uint16_t, std::uint16_t) {
  return std::unexpected(Error("container PTY: use docker exec -it (not yet wired to RemotePty)"));
}

Result<void> ContainerTransport::disconnect() {
  return stop_container(target_.docker, target_.container_id);
}

Result<std::shared_ptr<ContainerTransport>> connect_container(const std::string& config_path) {
  auto config = parse_devcontainer_json(config_path);
  if (!config)
    return std::unexpected(std::move(config.error()));
  auto target = connect_devcontainer(*config, workspace_root_of(config_path));
  if (!target)
    return std::unexpected(std::move(target.error()));
  return std::make_shared<ContainerTransport>(std::move(*target));
}

} // namespace tarn::remote::container
