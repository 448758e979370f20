// The container back end of RemoteTransport: every command runs as `sh -c` in the connection's
// container through the Docker Engine API, as the connection's user; disconnecting stops the
// container (it is not removed).
#pragma once

#include <memory>
#include <string>

#include "tarn/remote/container/connect.hpp"
#include "tarn/remote/transport.hpp"

namespace tarn::remote::container {

class ContainerTransport final : public RemoteTransport {
public:
  explicit ContainerTransport(ContainerTarget target) : target_(std::move(target)) {}

  const DockerConnection& docker() const { return target_.docker; }
  const std::string& container_id() const { return target_.container_id; }
  const std::string& remote_user() const { return target_.remote_user; }

  Result<ExecOutput> exec(std::string_view command) override;
  Result<std::string> read_file(std::string_view path) override;
  Result<void> write_file(std::string_view path, std::string_view content) override;
  Result<std::vector<RemoteDirEntry>> list_dir(std::string_view path) override;
  Result<RemoteFileStat> stat(std::string_view path) override;
  Result<RemotePty> open_pty(std::uint16_t cols, std::uint16_t rows) override;
  Result<void> upload(const std::filesystem::path& local, std::string_view remote) override;
  Result<void> download(std::string_view remote, const std::filesystem::path& local) override;
  Result<void> disconnect() override;

private:
  ContainerTarget target_;
};

// Reads and parses the configuration file, derives the workspace root from its path and runs the
// connect flow.
Result<std::shared_ptr<ContainerTransport>> connect_container(const std::string& config_path);

} // namespace tarn::remote::container
