// Runs tests/support/http_server.py as a child process for the duration of a test and stops it
// by its pid. Header-only so component tests and end-to-end tests can both use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarn::test {

// An IPv4 address of this machine other than loopback (of the first interface that is up), for
// servers that must not be reachable under a loopback address.
inline std::optional<std::string> machine_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

struct HttpServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;               // 0: any free port
  std::filesystem::path root; // files served for other paths
  std::filesystem::path log;  // one JSON line per request
  std::filesystem::path cert, key;
};

class TestHttpServer {
public:
  explicit TestHttpServer(const HttpServerOptions& o) {
    std::vector<std::string> args = {"python3", std::string(TARN_HTTP_SERVER_SCRIPT),
                                     "--bind",  o.bind,
                                     "--port",  std::to_string(o.port)};
    if (!o.root.empty())
      args.insert(args.end(), {"--root", o.root.string()});
    if (!o.log.empty())
      args.insert(args.end(), {"--log", o.log.string()});
    if (!o.cert.empty())
      args.insert(args.end(), {"--cert", o.cert.string(), "--key", o.key.string()});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3");
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    if (!fgets(line, sizeof line, out) || std::sscanf(line, "ready %d", &port_) != 1) {
      fclose(out);
      stop();
      throw std::runtime_error("test server did not start");
    }
    fclose(out);
  }
  ~TestHttpServer() { stop(); }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }

private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// The request targets (path and query) a server started with `log` saw, oldest first.
inline std::vector<std::string> logged_paths(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  const std::string start = "\"path\": \"", end = "\", \"host\": ";
  for (std::string line; std::getline(in, line);) {
    const auto from = line.find(start);
    const auto to = line.find(end);
    if (from != std::string::npos && to != std::string::npos && to > from)
      out.push_back(line.substr(from + start.size(), to - from - start.size()));
  }
  return out;
}

// A server on `host` that logs every request to a file of its own, and what it saw there.
class RecordingServer {
public:
  RecordingServer(std::string host, int port, std::filesystem::path log)
      : host_(std::move(host)), log_(std::move(log)),
        server_(HttpServerOptions{.bind = host_, .port = port, .log = log_}) {}

  const std::string& host() const { return host_; }
  int port() const { return server_.port(); }
  std::string authority() const { return host_ + ":" + std::to_string(port()); }
  const std::filesystem::path& log() const { return log_; }
  std::vector<std::string> paths() const { return logged_paths(log_); }

private:
  std::string host_;
  std::filesystem::path log_;
  TestHttpServer server_;
};

} // namespace tarn::test
