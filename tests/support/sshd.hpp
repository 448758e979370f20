// An OpenSSH server of the test's own on 127.0.0.1 and a free port: a generated ed25519 host key,
// authorized keys and log in a temporary folder, password logins allowed. Started with
// `/usr/sbin/sshd -D -e -f <config> -E <log>` and stopped by its pid (with the connection
// processes of its process group).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "scratch.hpp"

extern char** environ;

namespace tarn::test {

// Runs a program to its end (no shell); gives its exit status.
inline int run_program(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::uint16_t free_loopback_port() { return static_cast<std::uint16_t>(free_port()); }

inline bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool sshd_available() {
  return std::filesystem::exists("/usr/sbin/sshd");
}

class LoopbackSshd {
public:
  // `dir`: a folder for the host key, the configuration, authorized_keys and the log.
  explicit LoopbackSshd(std::filesystem::path dir, std::string extra_config = {})
      : dir_(std::move(dir)) {
    ::mkdir("/run/sshd", 0755); // privilege separation folder
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    const auto host_key = dir_ / "host_ed25519";
    if (!std::filesystem::exists(host_key) &&
        run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()}) != 0)
      throw std::runtime_error("ssh-keygen failed");
    std::ofstream(authorized_keys(), std::ios::app).close();
    std::filesystem::permissions(authorized_keys(), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
    port_ = free_loopback_port();
    {
      std::ofstream cfg(dir_ / "sshd_config");
      cfg << "ListenAddress 127.0.0.1\n"
          << "Port " << port_ << "\n"
          << "HostKey " << host_key.string() << "\n"
          << "PidFile none\n"
          << "AuthorizedKeysFile " << authorized_keys().string() << "\n"
          << "StrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
          << "KbdInteractiveAuthentication no\nPermitRootLogin yes\n"
          << "LogLevel DEBUG1\nMaxSessions 64\nMaxStartups 64\nPrintMotd no\n"
          << extra_config;
    }
    start();
  }
  ~LoopbackSshd() { stop(); }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path authorized_keys() const { return dir_ / "authorized_keys"; }
  std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
  std::string log() const { return slurp(log_path()); }

  // Generates a key with ssh-keygen (`extra`: e.g. {"-t","rsa","-m","PEM"}) and authorizes it.
  std::filesystem::path make_key(const std::string& name, const std::vector<std::string>& extra,
                                 const std::string& passphrase = "") {
    const auto path = dir_ / name;
    std::vector<std::string> argv = {"ssh-keygen", "-q"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-N", passphrase, "-C", name, "-f", path.string()});
    if (run_program(argv) != 0)
      throw std::runtime_error("ssh-keygen failed for " + name);
    std::ofstream(authorized_keys(), std::ios::app) << slurp(path.string() + ".pub");
    return path;
  }

  // Replaces the host key and restarts on the same port (a host whose key changed).
  void change_host_key() {
    stop();
    std::filesystem::remove(dir_ / "host_ed25519");
    std::filesystem::remove(dir_ / "host_ed25519.pub");
    run_program(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_ed25519").string()});
    start();
  }

  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(-pid_, SIGTERM); // sshd leads its own process group: connection processes go too
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  void start() {
    const std::string cfg = (dir_ / "sshd_config").string();
    const std::string log = log_path().string();
    // setpriv ends sshd with the test process even when the test crashes.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--pdeathsig",
                                     "TERM",
                                     "/usr/sbin/sshd",
                                     "-D",
                                     "-e",
                                     "-f",
                                     cfg,
                                     "-E",
                                     log};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
      throw std::runtime_error("cannot start sshd");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!loopback_accepts(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("sshd exited: " + slurp(log_path()));
      }
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("sshd does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A local account with a known password for password logins, removed with the object. Its home
// is "/" and its shell /bin/sh. Needs root.
class ThrowawayAccount {
public:
  ThrowawayAccount(std::string name, const std::string& password) : name_(std::move(name)) {
    // useradd fails while another process holds the lock on /etc/passwd: try again a while.
    const auto add = [&] {
      return run_program({"useradd", "-M", "-d", "/", "-s", "/bin/sh", name_}) == 0;
    };
    if (!eventually(add, kAccountWait, std::chrono::milliseconds(100)))
      throw std::runtime_error("useradd failed");
    created_ = true;
    // chpasswd reads "name:password" from standard input.
    char input[] = "/tmp/tarn-chpasswd-XXXXXX";
    const int fd = ::mkstemp(input);
    const std::string line = name_ + ":" + password + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    char prog[] = "chpasswd";
    char* args[] = {prog, nullptr};
    const int spawned = posix_spawnp(&pid, prog, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0)
      waitpid(pid, &status, 0);
    ::unlink(input);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("chpasswd failed");
  }
  ~ThrowawayAccount() {
    if (created_)
      eventually([&] { return run_program({"userdel", name_}) == 0; }, kAccountWait,
                       std::chrono::milliseconds(100));
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;
  const std::string& name() const { return name_; }

private:
  // Other tests add and remove accounts at the same time, and a loaded machine holds the lock
  // on /etc/passwd longer.
  static constexpr auto kAccountWait = std::chrono::seconds(60);

  std::string name_;
  bool created_ = false;
};

} // namespace tarn::test
