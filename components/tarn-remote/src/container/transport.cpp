// The container back end of RemoteTransport.
#include "tarn/remote/container/transport.hpp"

#include "tarn/nul_text.hpp"
#include "tarn/remote/files.hpp"

namespace tarn::remote::container {

Result<ExecOutput> ContainerTransport::exec(std::string_view command) {
  // Every command for this container passes through here. The file operations below hand `*this`
  // to the `files::` functions, which call `exec` back with a finished shell command line, so the
  // docker settings, container id and remote user are applied in this one place.
  return exec_in_container(target_.docker, target_.container_id, command, target_.remote_user);
}

// File operations run as shell commands inside the container, in the plain (GNU) forms.
Result<std::string> ContainerTransport::read_file(std::string_view path) {
  return files::read_file(*this, path);
}
Result<void> ContainerTransport::write_file(std::string_view path, std::string_view content) {
  return files::write_file(*this, path, content);
}
Result<std::vector<RemoteDirEntry>> ContainerTransport::list_dir(std::string_view path) {
  return files::list_dir(*this, path, files::Form::plain);
}
Result<RemoteFileStat> ContainerTransport::stat(std::string_view path) {
  return files::stat(*this, path, files::Form::plain);
}
Result<void> ContainerTransport::upload(const std::filesystem::path& local,
                                        std::string_view remote) {
  // The helper reads the local file first and then calls `write_file` on this object, so the bytes
  // still reach the container by way of `exec`.
  return files::upload(*this, local, remote, files::Form::plain);
}
Result<void> ContainerTransport::download(std::string_view remote,
                                          const std::filesystem::path& local) {
  return files::download(*this, remote, local, files::Form::plain);
}

Result<RemotePty> ContainerTransport::open_pty(std::uint16_t, std::uint16_t) {
  return std::unexpected(Error("container PTY: use docker exec -it (not yet wired to RemotePty)"));
}

Result<void> ContainerTransport::disconnect() {
  // Disconnecting acts on the container itself through `stop_container`, so anything else using
  // that container is affected too. A failure there becomes the result.
  return stop_container(target_.docker, target_.container_id);
}

// Checks the path, parses the configuration, connects, then wraps the target. The first step to
// fail ends the sequence, and its error is returned without added context.
Result<std::shared_ptr<ContainerTransport>> connect_container(const std::string& config_path) {
  if (holds_nul(config_path))
    return std::unexpected(Error(std::string(kPathNulText)));
  auto config = parse_devcontainer_json(config_path);
  if (!config)
    return std::unexpected(std::move(config.error()));
  auto target = connect_devcontainer(*config, workspace_root_of(config_path));
  if (!target)
    return std::unexpected(std::move(target.error()));
  return std::make_shared<ContainerTransport>(std::move(*target));
}

} // namespace tarn::remote::container
