// The codespaces back end: the listing of the user's codespaces through the GitHub REST API, its
// records, and the connection to one codespace over SSH, which then behaves as an SSH connection.
// The GitHub token is used for one call and neither kept nor logged.
//
// Settings are read at each call: the API base URL from TARN_CODESPACES_API_URL, the SSH domain
// from TARN_CODESPACES_SSH_DOMAIN and the SSH port from TARN_CODESPACES_SSH_PORT, each with its
// built-in default when unset.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/read.hpp"
#include "tarn/remote/ssh.hpp"
#include "tarn/remote/transport.hpp"

namespace tarn::remote::codespaces {

inline constexpr char kDefaultApiUrl[] = "https://api.github.com";
inline constexpr char kDefaultSshDomain[] = "app.github.dev";

// One codespace of the listing.
struct Codespace {
  std::string name;
  std::string state;
  std::optional<std::string> machine_type;
  std::string repository;
  std::string branch;
  std::string created_at;
};

// The listing answer: only "codespaces" is read.
struct ListResponse {
  std::vector<Codespace> codespaces;
};

// Reads the whole answer body (object or array form). Besides the text forms, the service's
// object forms are taken: a "repository" object gives its "full_name"; when "machine_type" is
// absent a "machine" object gives its "name"; when "branch" is absent a "git_status" object gives
// its "ref".
std::expected<ListResponse, json::TextError> read_list_response(std::string_view body);

enum class CodespaceState { available, starting, running, stopping, stopped, rebuilding, deleted };
// Exact names map to themselves; every other text is Stopped.
CodespaceState map_state(std::string_view state);
std::string_view state_name(CodespaceState state);

// One entry of the remote_codespaces_list answer.
struct CodespaceSummary {
  std::string name;
  std::string display_name;
  std::string repository;
  std::string branch;
  std::string machine_type;
  std::string state;
  std::string created_at;
  std::string last_used;
};
CodespaceSummary summarize(const Codespace& c);

struct Settings {
  std::string api_url;
  std::string ssh_domain;
  std::uint16_t ssh_port = 22;
};
// Error on a TARN_CODESPACES_SSH_PORT that is not a port number.
Result<Settings> settings_from_environment();

// Sends every request with the four GitHub headers.
class GithubClient;
// Error "failed to parse header value" when the token holds a control byte (tab excepted).
Result<std::shared_ptr<GithubClient>> github_client(std::string_view token);

// One GET of {api}/user/codespaces. Errors: "listing codespaces" (sending failed, cause
// attached), "GitHub API error {code} {reason}: {body}", "error decoding response body".
Result<std::vector<Codespace>> list_codespaces(std::string_view token);
Result<std::vector<Codespace>> list_codespaces(std::string_view token, const Settings& settings);

// A codespace's connection: every operation is the same operation of its SSH transport.
class CodespaceTransport final : public RemoteTransport {
public:
  CodespaceTransport(std::shared_ptr<ssh::SshTransport> ssh, std::string name)
      : ssh_(std::move(ssh)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  ssh::SshTransport& ssh() { return *ssh_; }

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
  std::shared_ptr<ssh::SshTransport> ssh_;
  std::string name_;
};

// Lists, finds the codespace by exact name, requires the state "Available", and connects over
// SSH to {name}.{domain} as root with the default key and no keepalive. Errors: the listing's,
// "codespace '{name}' not found", "codespace '{name}' is in state '{state}', not Available",
// "SSH to codespace" (SSH error attached).
Result<std::shared_ptr<CodespaceTransport>> connect(const std::string& name,
                                                    std::string_view token);

} // namespace tarn::remote::codespaces
