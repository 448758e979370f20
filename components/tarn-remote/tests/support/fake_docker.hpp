// A scripted Docker Engine daemon for tests: listens on a Unix socket in a temporary folder and
// answers the requests of the container back end (container create, start, stop, inspect,
// delete; exec create, start with real 8-byte frames, inspect; image build as a JSON-line
// stream). Each exec's command runs with the real `sh` in the container's own temporary folder,
// so lifecycle commands and file operations touch real files. Every request is recorded.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarn::remote::testing {

struct RecordedRequest {
  std::string method;
  std::string target; // with the version prefix
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FakeContainer {
  std::string id;
  std::string name;
  std::string image;
  std::string create_body;
  bool running = false;
  std::filesystem::path dir; // where its commands run
};

class FakeDocker {
public:
  FakeDocker();
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  std::string docker_host() const { return "unix://" + socket_.string(); }

  // Script knobs; set before the requests they affect.
  std::size_t max_frame = 65536; // payload bytes per frame (1 splits every character)
  bool exit_code_null = false;   // exec inspect answers "ExitCode": null
  std::string build_error;       // non-empty: the build stream carries this error record
  std::string create_reply;      // non-empty: the create request's success body, verbatim
  std::set<std::string> images{"debian:12"};
  std::string exec_path; // non-empty: PATH of the exec'd commands (stand-in tools)

  std::vector<RecordedRequest> requests() const;
  // Requests whose method and target (without the prefix) start with `prefix`, e.g. "POST /build".
  std::vector<RecordedRequest> requests_matching(std::string_view prefix) const;
  std::vector<FakeContainer> containers() const;
  // The build context of the last build request, as received.
  std::string last_build_context() const;

private:
  void accept_loop();
  void serve(int fd);

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, FakeContainer> containers_; // by id
  struct Exec {
    std::string container;
    std::vector<std::string> cmd;
    std::optional<int> exit_code;
  };
  std::map<std::string, Exec> execs_;
  std::string build_context_;
  int next_id_ = 1;
};

} // namespace tarn::remote::testing
