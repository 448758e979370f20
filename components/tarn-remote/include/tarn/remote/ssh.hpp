// The SSH back end on libssh: connect and authenticate, run commands and terminals on session
// channels, disconnect, and the hosts of the user's SSH client configuration.
//
// libssh sessions are not thread-safe, so each connection has one I/O thread that owns its
// ssh_session. Callers talk to it through messages (open an exec channel, open a terminal, send
// terminal input, disconnect) and wait for the answers; the thread multiplexes every channel of
// the connection and the keepalive probe over the one socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/json/value.hpp"
#include "tarn/remote/transport.hpp"

namespace tarn::remote {

// How to authenticate. Decoded from {"kind": "password" | "keyfile" | "agent", ...}.
struct SshAuthPayload {
  struct Password {
    std::string password;
  };
  struct KeyFile {
    std::string path;
    std::optional<std::string> passphrase;
  };
  // The user's default key file (~/.ssh/id_ed25519, then ~/.ssh/id_rsa); no agent is contacted.
  struct Agent {};
  std::variant<Password, KeyFile, Agent> choice;

  // The reader's cause on rejection ("missing field `kind`", "unknown variant ...", ...).
  static std::expected<SshAuthPayload, std::string> from_value(const json::Value& v);
  // The same from the member's JSON text, which also shows a key given twice ("duplicate field
  // `kind`", or a repeated member of the variant).
  static std::expected<SshAuthPayload, std::string> from_text(std::string_view text);
};

namespace ssh {

class Connection; // the I/O thread and its session

// The keepalive interval of connections made by remote_connect_ssh.
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
// The limit on a connect as a whole (resolution to authentication).
inline constexpr std::chrono::seconds kConnectLimit{30};

class SshTransport final : public RemoteTransport {
public:
  SshTransport(std::string host, std::uint16_t port, std::string user,
               std::shared_ptr<Connection> connection);
  ~SshTransport() override;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }

  Result<ExecOutput> exec(std::string_view command) override;
  Result<std::string> read_file(std::string_view path) override;
  Result<void> write_file(std::string_view path, std::string_view content) override;
  Result<std::vector<RemoteDirEntry>> list_dir(std::string_view path) override;
  Result<RemoteFileStat> stat(std::string_view path) override;
  Result<RemotePty> open_pty(std::uint16_t cols, std::uint16_t rows) override;
  Result<void> upload(const std::filesystem::path& local, std::string_view remote) override;
  Result<void> download(std::string_view remote, const std::filesystem::path& local) override;
  Result<void> disconnect() override;

  // Variables exported before every command; empty unless a caller sets some.
  void set_env(std::string name, std::string value);

private:
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::shared_ptr<Connection> connection_;
  std::mutex env_mutex_;
  std::map<std::string, std::string> env_;
};

// Connects, checks the host key against ~/.ssh/known_hosts (recording a new host, refusing a
// changed key), authenticates once, and starts the connection's I/O thread. With `keepalive` the
// thread opens a probe channel at once and then at every interval.
Result<std::shared_ptr<SshTransport>> connect(const std::string& host, std::uint16_t port,
                                              const std::string& user, SshAuthPayload auth,
                                              std::optional<std::chrono::seconds> keepalive);

// Runs one command on a new session channel of the transport and collects its output.
Result<ExecOutput> run_command(SshTransport& transport, std::string_view command);

// The user's home folder ($HOME).
std::optional<std::filesystem::path> home_folder();

// One Host block of the SSH client configuration. Fields the block does not set are absent.
struct SshHostEntry {
  std::string host;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::string> proxy_jump;
  std::optional<bool> forward_agent;
  std::optional<std::uint64_t> server_alive_interval;
  std::optional<std::uint32_t> server_alive_count_max;
};

// Reads the Host blocks of an SSH client configuration file (a small fixed subset of keywords).
// Error: "reading {path}" over the file system's error (or the UTF-8 error).
Result<std::vector<SshHostEntry>> parse_ssh_config(const std::filesystem::path& path);
// The same from text already read, with `home` for "~/" in IdentityFile.
std::vector<SshHostEntry> parse_ssh_config_text(std::string_view text,
                                                const std::optional<std::filesystem::path>& home);

} // namespace ssh
} // namespace tarn::remote
