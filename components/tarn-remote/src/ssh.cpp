#include "tarn/remote/ssh.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "known_hosts.hpp"
#include "ssh_connection.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/json/convert.hpp"
#include "tarn/json/record.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/remote/manager.hpp"
#include "tarn/write_all.hpp"

namespace tarn::remote {

// ---- the authentication choice ---------------------------------------------------------------

namespace {

struct PasswordFields {
  std::string password;
};
struct KeyFileFields {
  std::string path;
  std::optional<std::string> passphrase;
};

const json::RecordSpec<PasswordFields>& record_spec(json::Tag<PasswordFields>) {
  static const auto spec = json::RecordSpec<PasswordFields>("variant SshAuthPayload::Password")
                               .required("password", &PasswordFields::password);
  return spec;
}
const json::RecordSpec<KeyFileFields>& record_spec(json::Tag<KeyFileFields>) {
  static const auto spec = json::RecordSpec<KeyFileFields>("variant SshAuthPayload::KeyFile")
                               .required("path", &KeyFileFields::path)
                               .optional("passphrase", &KeyFileFields::passphrase);
  return spec;
}

// Only the tag of an object, wherever it stands; the variant's members are read afterwards.
constexpr std::string_view kExpectedEnum = "internally tagged enum SshAuthPayload";

struct TagOnly {
  json::Value kind;
};
const json::RecordSpec<TagOnly>& record_spec(json::Tag<TagOnly>) {
  static const auto spec =
      json::RecordSpec<TagOnly>(kExpectedEnum).required("kind", &TagOnly::kind);
  return spec;
}

// The variant named by the tag, its members read by `read` (from a value or from text).
template <class Read>
std::expected<SshAuthPayload, std::string> variant(const json::Value& kind, Read&& read) {
  if (!kind.is_string())
    return std::unexpected(json::invalid_type(kind, "variant identifier"));
  const auto& tag = kind.get_ref<const std::string&>();
  if (tag == "password") {
    auto f = read(json::Tag<PasswordFields>{});
    if (!f)
      return std::unexpected(std::move(f.error()));
    return SshAuthPayload{SshAuthPayload::Password{std::move(f->password)}};
  }
  if (tag == "keyfile") {
    auto f = read(json::Tag<KeyFileFields>{});
    if (!f)
      return std::unexpected(std::move(f.error()));
    return SshAuthPayload{SshAuthPayload::KeyFile{std::move(f->path), std::move(f->passphrase)}};
  }
  if (tag == "agent")
    return SshAuthPayload{SshAuthPayload::Agent{}};
  return std::unexpected("unknown variant `" + tag +
                         "`, expected one of `password`, `keyfile`, `agent`");
}

} // namespace

std::expected<SshAuthPayload, std::string> SshAuthPayload::from_value(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, kExpectedEnum));
  const auto& members = v.get_ref<const json::Object&>();
  auto kind = members.find("kind");
  if (kind == members.end())
    return std::unexpected(json::missing_field("kind"));
  return variant(kind->second, [&]<class F>(json::Tag<F>) { return json::from_value<F>(v); });
}

std::expected<SshAuthPayload, std::string> SshAuthPayload::from_text(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '{') {
    auto v = json::parse(text);
    if (!v)
      return std::unexpected(std::move(v.error().cause));
    return from_value(*v);
  }
  auto tag = json::from_text<TagOnly>(text);
  if (!tag)
    return std::unexpected(std::move(tag.error().cause));
  return variant(tag->kind, [&]<class F>(json::Tag<F>) -> std::expected<F, std::string> {
    auto f = json::from_text<F>(text);
    if (!f)
      return std::unexpected(std::move(f.error().cause));
    return std::move(*f);
  });
}

namespace ssh {

// ---- connect -------------------------------------------------------------------------------

std::optional<std::filesystem::path> home_folder() {
  return dirs::home();
}

namespace {

using clock = std::chrono::steady_clock;

constexpr char kKeyExchange[] = "curve25519-sha256,curve25519-sha256@libssh.org,"
                                "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr char kHostKeys[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512";
constexpr char kCiphers[] = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,"
                            "aes192-ctr,aes128-ctr";
constexpr char kMacs[] = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                         "hmac-sha2-512,hmac-sha2-256,hmac-sha1-etm@openssh.com,hmac-sha1";
constexpr char kCompression[] = "none,zlib,zlib@openssh.com";
constexpr std::uint64_t kRekeyBytes = std::uint64_t(1) << 30;
constexpr std::uint32_t kRekeySeconds = 3600; // libssh takes seconds here

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;
struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

Error libssh_error(ssh_session s, std::string_view fallback = "SSH error") {
  const char* text = ssh_get_error(s);
  return Error(text && *text ? std::string(text) : std::string(fallback));
}

std::string endpoint(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// Never asks anyone for a passphrase: a key that needs one and was given none fails to load.
int no_passphrase(const char*, char*, std::size_t, int, int, void*) {
  return -1;
}

Result<KeyPtr> load_key(const std::filesystem::path& path,
                        const std::optional<std::string>& passphrase) {
  const std::string shown = path.string();
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(
        Error("loading SSH key " + shown, Error(read_error_text(bytes.error()))));
  ssh_key key = nullptr;
  const int rc = passphrase ? ssh_pki_import_privkey_base64(bytes->c_str(), passphrase->c_str(),
                                                            nullptr, nullptr, &key)
                            : ssh_pki_import_privkey_base64(bytes->c_str(), nullptr, &no_passphrase,
                                                            nullptr, &key);
  if (rc != SSH_OK || !key)
    return std::unexpected(
        Error("loading SSH key " + shown,
              Error(passphrase ? "the key could not be decoded with the given passphrase"
                               : "the key could not be decoded (is it encrypted?)")));
  return KeyPtr(key);
}

// Applies the fixed client configuration. Algorithm lists are filtered by libssh to what it
// supports; it adds its own extension-negotiation and strict key exchange markers.
// libssh is given no known-hosts file (not the user's, not the system's): it would read it on its
// own terms to order the host-key algorithms, which are set from our reading instead.
Result<void> configure(ssh_session s, const std::string& host, std::uint16_t port,
                       const std::string& user) {
  const int process_config = 0;
  const int port_value = port;
  const long timeout = kConnectLimit.count();
  const int nodelay = 1;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port_value) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &kRekeyBytes) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &kRekeySeconds) < 0)
    return std::unexpected(libssh_error(s, "invalid SSH option"));
  // Compression needs libssh built with zlib; without it the connection goes uncompressed.
  if (ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression) < 0) {
    ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none");
    ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none");
  }
  return {};
}

// The server's host key as the known-hosts file records it.
Result<ServerKey> server_key(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
    return std::unexpected(libssh_error(s, "no host key"));
  KeyPtr owned(key);
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || !text)
    return std::unexpected(libssh_error(s, "unreadable host key"));
  auto out = server_key_from_base64(text);
  ssh_string_free_char(text);
  if (!out)
    return std::unexpected(Error("unreadable host key"));
  return std::move(*out);
}

// The host libssh connects to (it reads "user@host" as a user and a host), so the file is read
// for the host the connection went to.
std::string connected_host(ssh_session s, const std::string& given) {
  char* host = nullptr;
  if (ssh_options_get(s, SSH_OPTIONS_HOST, &host) != SSH_OK || !host)
    return given;
  std::string out(host);
  ssh_string_free_char(host);
  return out;
}

// Appends a line to the file, starting a new line first when its last one has no line feed. A link
// is followed, as ssh(1) does; a FIFO or device put in the file's place is refused, not opened.
Result<void> append_known_host(const std::filesystem::path& known_hosts, std::string_view text,
                               std::string line) {
  std::error_code ec;
  std::filesystem::create_directories(known_hosts.parent_path(), ec);
  if (!ec)
    std::filesystem::permissions(known_hosts.parent_path(), std::filesystem::perms::owner_all, ec);
  if (!text.empty() && !text.ends_with('\n'))
    line.insert(line.begin(), '\n');
  auto file = open_content_at(AT_FDCWD, known_hosts.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                              Lookup::plain, AcceptFolders::no, 0600);
  if (!file)
    return std::unexpected(Error(read_error_text(file.error())));
  if (auto written = write_all(file->fd.get(), line); !written)
    return std::unexpected(Error(os_error_text(written.error())));
  return {};
}

// The known-hosts file as read once for a connect: its text, or the error reading it.
struct KnownHostsFile {
  std::filesystem::path path;
  std::string text;
  std::optional<int> error; // errno of a failed read other than a missing file
};

KnownHostsFile read_known_hosts(std::filesystem::path path) {
  KnownHostsFile file{std::move(path), {}, std::nullopt};
  if (auto read = read_whole_file(file.path))
    file.text = std::move(*read);
  else if (read.error() != ENOENT)
    file.error = read.error();
  return file;
}

// Accepts a recorded matching key and records a host with no recorded key; refuses a revoked key
// and a key that differs from the host's recorded ones, leaving the file as it was. Decides on
// the text read before the connect, the one the host-key algorithms were ordered by.
Result<void> check_host_key(ssh_session s, const std::string& host, std::uint16_t port,
                            const KnownHostsFile& known, const std::string& name) {
  const std::string where = endpoint(host, port);
  const std::string file = known.path.string();
  auto key = server_key(s);
  if (!key)
    return std::unexpected(Error("checking the host key of " + where, std::move(key.error())));
  if (known.error)
    return std::unexpected(
        Error("checking the host key of " + where, Error(read_error_text(*known.error))));
  switch (check_known_host(known.text, name, *key)) {
  case KnownHost::accepted:
    return {};
  case KnownHost::revoked:
    return std::unexpected(Error("the host key of " + where + " is marked as revoked in " + file));
  case KnownHost::changed:
    return std::unexpected(Error("the host key of " + where +
                                 " does not match the key recorded in " + file +
                                 "; remove the old entry if the host key really changed"));
  case KnownHost::unknown:
    break;
  }
  const std::string recording = "recording the host key of " + where + " in " + file;
  if (!recordable_host_name(name))
    return std::unexpected(Error(recording, Error("the host name reads as a pattern")));
  if (auto ok = append_known_host(known.path, known.text, known_host_line(name, *key)); !ok)
    return std::unexpected(Error(recording, std::move(ok.error())));
  return {};
}

// One authentication request by the choice; no fallback, no retry.
Result<void> authenticate(ssh_session s, const std::string& host, std::uint16_t port,
                          const std::string& user, const SshAuthPayload& auth) {
  const auto refused = [&] {
    return Error("SSH authentication failed for " + user + "@" + endpoint(host, port));
  };
  const auto outcome = [&](int rc, const char* failed) -> Result<void> {
    if (rc == SSH_AUTH_SUCCESS)
      return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
      return std::unexpected(refused());
    return std::unexpected(Error(failed, libssh_error(s)));
  };
  if (const auto* p = std::get_if<SshAuthPayload::Password>(&auth.choice))
    return outcome(ssh_userauth_password(s, nullptr, p->password.c_str()), "SSH password auth");
  if (const auto* k = std::get_if<SshAuthPayload::KeyFile>(&auth.choice)) {
    auto key = load_key(k->path, k->passphrase);
    if (!key)
      return std::unexpected(std::move(key.error()));
    return outcome(ssh_userauth_publickey(s, nullptr, key->get()), "SSH pubkey auth");
  }
  const auto home = home_folder();
  std::optional<std::filesystem::path> chosen;
  if (home)
    for (const char* name : {".ssh/id_ed25519", ".ssh/id_rsa"}) {
      std::error_code ec;
      if (std::filesystem::exists(*home / name, ec)) {
        chosen = *home / name;
        break;
      }
    }
  if (!chosen)
    return std::unexpected(Error("SSH agent auth: no default key found in ~/.ssh/"));
  auto key = load_key(*chosen, std::nullopt);
  if (!key)
    return std::unexpected(std::move(key.error()));
  return outcome(ssh_userauth_publickey(s, nullptr, key->get()), "SSH agent auth");
}

} // namespace

Result<std::shared_ptr<SshTransport>> connect(const std::string& host, std::uint16_t port,
                                              const std::string& user, SshAuthPayload auth,
                                              std::optional<std::chrono::seconds> keepalive) {
  const auto started = clock::now();
  // Host, user, password, key file and passphrase all reach libssh as C strings.
  const auto* password = std::get_if<SshAuthPayload::Password>(&auth.choice);
  const auto* key_file = std::get_if<SshAuthPayload::KeyFile>(&auth.choice);
  if (holds_nul(host) || holds_nul(user) || (password && holds_nul(password->password)) ||
      (key_file &&
       (holds_nul(key_file->path) || (key_file->passphrase && holds_nul(*key_file->passphrase)))))
    return std::unexpected(Error(std::string(kNulByteText)));
  const Error connect_failed("SSH connect to " + endpoint(host, port));
  const auto home = home_folder();
  const std::filesystem::path known_hosts =
      home ? *home / ".ssh" / "known_hosts" : std::filesystem::path("~/.ssh/known_hosts");
  SessionPtr session(ssh_new());
  if (!session)
    return std::unexpected(connect_failed);
  if (auto ok = configure(session.get(), host, port, user); !ok)
    return std::unexpected(Error(connect_failed.message(), std::move(ok.error())));
  // The file is read once: the host-key algorithms put the types it records for this host first,
  // and the key the host shows is judged by the same text.
  const KnownHostsFile known = read_known_hosts(known_hosts);
  const std::string name = known_host_name(connected_host(session.get(), host), port);
  const std::string algorithms = host_key_algorithms(known.text, name, kHostKeys);
  if (ssh_options_set(session.get(), SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) < 0)
    return std::unexpected(Error(connect_failed.message(), libssh_error(session.get())));
  if (ssh_connect(session.get()) != SSH_OK)
    return std::unexpected(Error(connect_failed.message(), libssh_error(session.get())));
  if (auto ok = check_host_key(session.get(), host, port, known, name); !ok)
    return std::unexpected(std::move(ok.error()));

  // What is left of the limit bounds the authentication.
  const auto left =
      kConnectLimit - std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started);
  const long left_secs = std::max<long>(1, static_cast<long>(left.count()));
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &left_secs);
  if (auto ok = authenticate(session.get(), host, port, user, auth); !ok) {
    if (clock::now() - started >= kConnectLimit)
      return std::unexpected(Error(connect_failed.message(), std::move(ok.error())));
    return std::unexpected(std::move(ok.error()));
  }
  auto connection = std::make_shared<Connection>(session.release(), keepalive);
  return std::make_shared<SshTransport>(host, port, user, std::move(connection));
}

// ---- the transport ----------------------------------------------------------------------

SshTransport::SshTransport(std::string host, std::uint16_t port, std::string user,
                           std::shared_ptr<Connection> connection)
    : host_(std::move(host)), port_(port), user_(std::move(user)),
      connection_(std::move(connection)) {}

SshTransport::~SshTransport() = default;

void SshTransport::set_env(std::string name, std::string value) {
  std::lock_guard lock(env_mutex_);
  env_[std::move(name)] = std::move(value);
}

Result<ExecOutput> run_command(SshTransport& transport, std::string_view command) {
  return transport.exec(command);
}

Result<ExecOutput> SshTransport::exec(std::string_view command) {
  std::string line;
  {
    std::lock_guard lock(env_mutex_);
    for (const auto& [name, value] : env_)
      line += "export " + shell_quote(name) + "=" + shell_quote(value) + "; ";
  }
  line.append(command);
  // The exec request carries the line as a C string: the server would run it cut at a NUL.
  if (holds_nul(line))
    return std::unexpected(Error(std::string(kNulByteText)));
  return connection_->exec(std::move(line));
}

Result<RemotePty> SshTransport::open_pty(std::uint16_t cols, std::uint16_t rows) {
  auto stream = connection_->open_pty(cols, rows);
  if (!stream)
    return std::unexpected(std::move(stream.error()));
  return RemotePty{*stream, *stream, std::make_shared<ResizeQueue>()};
}

Result<void> SshTransport::disconnect() {
  return connection_->disconnect();
}

} // namespace ssh

Result<RemoteConnectionInfo> RemoteManagerStore::connect_ssh(const std::string& host,
                                                             std::uint16_t port,
                                                             const std::string& user,
                                                             SshAuthPayload auth) {
  auto made = ssh::connect(host, port, user, std::move(auth), ssh::kKeepaliveInterval);
  if (!made)
    return std::unexpected(std::move(made.error()));
  return register_connection(user + "@" + host + ":" + std::to_string(port), RemoteKind::ssh,
                             std::move(*made));
}

} // namespace tarn::remote
