// The GitHub client of the codespace listing, the listing itself, the connect over SSH and the
// codespace transport.
#include <cstdlib>

#include "tarn/http/client.hpp"
#include "tarn/remote/codespaces.hpp"
#include "tarn/remote/files.hpp"
#include "tarn/remote/manager.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::codespaces {

// Lists a user's codespaces over the GitHub API, connects to one of them by name over SSH and
// wraps that SSH connection as a transport. Settings come from the environment, the token becomes
// the headers of a GithubClient, and the answer's body goes through read_list_response. Connecting
// lists first, since the name and state must be checked before SSH is tried. Failures travel back
// as error values, some wrapped with the step that failed. The manager's method at the end
// registers a transport only once its connection has succeeded.
class GithubClient {
public:
  GithubClient(std::shared_ptr<http::Client> client, std::vector<http::Header> headers)
      : client_(std::move(client)), headers_(std::move(headers)) {}

  // A body (an error status's included) larger than kMaxBody fails with Error::Kind::too_large.
  std::expected<http::Response, http::Error> get(std::string url) {
    // The stored headers are copied into each request, not moved, so one client can send several.
    http::Request request;
    request.url = std::move(url);
    request.headers = headers_;
    return client_->send(std::move(request), {.max_body = kMaxBody});
  }

  static constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;

private:
  std::shared_ptr<http::Client> client_;
  std::vector<http::Header> headers_;
};

namespace {

// A variable that is set but empty counts as set: its empty text is returned, not the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

} // namespace

Result<Settings> settings_from_environment() {
  Settings s{env_or("TARN_CODESPACES_API_URL", kDefaultApiUrl),
             env_or("TARN_CODESPACES_SSH_DOMAIN", kDefaultSshDomain), 22};
  if (const char* port = std::getenv("TARN_CODESPACES_SSH_PORT")) {
    // The range is checked before the narrowing below. Without it 65558 would wrap to 22 (65558 -
    // 65536) and quietly select another port. An unset variable leaves the 22 given above.
    const auto n = files::parse_unsigned(port);
    if (!n || *n > 65535)
      return std::unexpected(
          Error("TARN_CODESPACES_SSH_PORT is not a port number: " + std::string(port)));
    s.ssh_port = static_cast<std::uint16_t>(*n);
  }
  return s;
}

Result<std::shared_ptr<GithubClient>> github_client(std::string_view token) {
  std::string authorization = "Bearer " + std::string(token);
  // The token is the caller's text, so the finished value is checked before it can become a
  // header. The error text leaves the token out.
  if (!http::valid_header_value(authorization))
    return std::unexpected(Error("failed to parse header value"));
  // No user agent or accept default of the client: the request carries its own.
  auto client = http::Client::create({});
  if (!client)
    return std::unexpected(Error(client.error().message()));
  return std::make_shared<GithubClient>(
      std::move(*client), std::vector<http::Header>{{"Authorization", std::move(authorization)},
                                                    {"Accept", "application/vnd.github+json"},
                                                    {"x-github-api-version", "2022-11-28"},
                                                    {"User-Agent", "tarn"}});
}

// Makes a new client for the call, sends one GET and turns every outcome but a readable 2xx body
// into an error.
Result<std::vector<Codespace>> list_codespaces(std::string_view token, const Settings& settings) {
  auto client = github_client(token);
  if (!client)
    return std::unexpected(std::move(client.error()));
  auto response = (*client)->get(settings.api_url + "/user/codespaces");
  // An oversized body is told apart first and reported as a decoding error; other send failures
  // get the "listing codespaces" context below.
  if (!response && response.error().kind == http::Error::Kind::too_large)
    return std::unexpected(Error("error decoding response body"));
  if (!response)
    return std::unexpected(Error("listing codespaces", Error(response.error().message())));
  const int status = response->head.status;
  // The send succeeds for error statuses too, so they are sorted out here. A 404 with the body "x"
  // gives "GitHub API error 404 Not Found: x". The body is decoded lossily because it may hold any
  // bytes.
  if (status < 200 || status > 299) {
    const std::string_view reason = http::reason_phrase(status);
    return std::unexpected(Error("GitHub API error " + std::to_string(status) + " " +
                                 (reason.empty() ? "<unknown status code>" : std::string(reason)) +
                                 ": " + utf8_lossy(response->body)));
  }
  auto list = read_list_response(response->body);
  if (!list)
    return std::unexpected(Error("error decoding response body", Error(list.error().message())));
  return std::move(list->codespaces);
}

Result<std::vector<Codespace>> list_codespaces(std::string_view token) {
  auto settings = settings_from_environment();
  if (!settings)
    return std::unexpected(std::move(settings.error()));
  return list_codespaces(token, *settings);
}

Result<std::shared_ptr<CodespaceTransport>> connect(const std::string& name,
                                                    std::string_view token) {
  // Read once and used for both the listing and the SSH address, so the two cannot disagree if the
  // environment changes in between.
  auto settings = settings_from_environment();
  if (!settings)
    return std::unexpected(std::move(settings.error()));
  auto list = list_codespaces(token, *settings);
  if (!list)
    return std::unexpected(std::move(list.error()));
  // Points into the list, which therefore has to stay alive and unchanged until the state check is
  // done.
  const Codespace* found = nullptr;
  for (const auto& c : *list)
    if (c.name == name) {
      found = &c;
      break;
    }
  if (!found)
    return std::unexpected(Error("codespace '" + name + "' not found"));
  // Compares the service's own text, not the result of map_state, so even "Running" is refused.
  if (found->state != "Available")
    return std::unexpected(
        Error("codespace '" + name + "' is in state '" + found->state + "', not Available"));
  // The host is the codespace name put before the domain: "abc" with the domain "example" gives
  // "abc.example". Authentication goes through the SSH agent, so the GitHub token is not used
  // here.
  auto ssh = ssh::connect(name + "." + settings->ssh_domain, settings->ssh_port, "root",
                          SshAuthPayload{SshAuthPayload::Agent{}}, std::nullopt);
  if (!ssh)
    return std::unexpected(Error("SSH to codespace", std::move(ssh.error())));
  return std::make_shared<CodespaceTransport>(std::move(*ssh), name);
}

// ---- the transport: every operation is the SSH transport's ------------------------------------

Result<ExecOutput> CodespaceTransport::exec(std::string_view command) {
  // Results and errors pass through unchanged, here and in the methods below. No lock is taken, so
  // ordering concurrent calls is left to the SSH transport.
  return ssh_->exec(command);
}
Result<std::string> CodespaceTransport::read_file(std::string_view path) {
  return ssh_->read_file(path);
}
Result<void> CodespaceTransport::write_file(std::string_view path, std::string_view content) {
  return ssh_->write_file(path, content);
}
Result<std::vector<RemoteDirEntry>> CodespaceTransport::list_dir(std::string_view path) {
  return ssh_->list_dir(path);
}
Result<RemoteFileStat> CodespaceTransport::stat(std::string_view path) {
  return ssh_->stat(path);
}
Result<RemotePty> CodespaceTransport::open_pty(std::uint16_t cols, std::uint16_t rows) {
  return ssh_->open_pty(cols, rows);
}
Result<void> CodespaceTransport::upload(const std::filesystem::path& local,
                                        std::string_view remote) {
  return ssh_->upload(local, remote);
}
Result<void> CodespaceTransport::download(std::string_view remote,
                                          const std::filesystem::path& local) {
  return ssh_->download(remote, local);
}
Result<void> CodespaceTransport::disconnect() {
  // The SSH transport is kept after this, so a later operation still reaches it and gets whatever
  // answer it gives.
  return ssh_->disconnect();
}

} // namespace tarn::remote::codespaces

namespace tarn::remote {

Result<RemoteConnectionInfo> RemoteManagerStore::connect_codespace(const std::string& name,
                                                                   std::string_view token) {
  auto made = codespaces::connect(name, token);
  if (!made)
    return std::unexpected(std::move(made.error()));
  return register_connection("Codespace: " + name, RemoteKind::codespace, std::move(*made));
}

} // namespace tarn::remote
