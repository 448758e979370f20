// The WSL back end: every operation runs the `wsl` program (found on PATH) and waits for it. On
// Linux there is no such program, so listing and connecting fail with the system's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/remote/transport.hpp"

namespace tarn::remote::wsl {

struct WslDistro {
  std::string name;
  std::string state;
  std::uint8_t version = 2;
  bool is_default = false;
};

// Parses the output of `wsl --list --verbose` (its first line is the header and always skipped).
std::vector<WslDistro> parse_wsl_list(std::string_view output);
// Runs `wsl --list --verbose`. Error: "running wsl --list --verbose" over the system's error.
Result<std::vector<WslDistro>> list_wsl_distros();
// Runs `wsl -d {distro} -- sh -c {command}`.
Result<ExecOutput> run_in_wsl(std::string_view distro, std::string_view command);

class WslTransport final : public RemoteTransport {
public:
  // The probe: `wsl -d {distro} -- echo ok` must end with status 0.
  static Result<std::shared_ptr<WslTransport>> connect(const std::string& distro);
  explicit WslTransport(std::string distro) : distro_(std::move(distro)) {}

  const std::string& distro() const { return distro_; }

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
  std::string distro_;
};

} // namespace tarn::remote::wsl
