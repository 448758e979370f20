// The supervisor of the one Node.js extension-host process: it writes the init-data file, starts
// the host in its own process group with the write end of its standard input held open (the host
// ends when that closes, so it ends with the application), learns the host's port from its first
// output line within a bounded wait, and stops it by ending its whole process tree. Nothing
// restarts the host by itself; a host found dead at the next start counts as one crash, and status
// reports a dead host as not running. Each start's init-data file (in a private folder of the
// temporary folder) lives as long as its host: it goes when that host is stopped, found dead, or
// fails to start, and at the core's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn/extension_host/config.hpp"
#include "tarn/extension_host/error.hpp"
#include "tarn/extension_host/node_runtime.hpp"
#include "tarn/extensions/discovered.hpp"
#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::extension_host {

struct HostStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> uptime_secs;
  std::uint32_t restart_count = 0;
  std::uint32_t total_crashes = 0;
};

class Supervisor {
public:
  static constexpr std::chrono::milliseconds kPortTimeout{30'000};

  explicit Supervisor(std::chrono::milliseconds port_timeout = kPortTimeout)
      : port_timeout_(port_timeout) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  struct Started {
    std::uint16_t port = 0;
    NodeRuntime runtime; // the runtime that runs the host
  };

  // The port of the live host, or of a newly started one. Holds the lock for the whole start.
  std::expected<std::uint16_t, ExtensionHostError> start(const PlatformConfig& config);
  // The same, for a caller that has just scanned the extensions (`scanned`, used for the init
  // data in place of a second scan) and needs the runtime the host runs on.
  std::expected<Started, ExtensionHostError>
  start_scanned(const PlatformConfig& config,
                const std::vector<extensions::DiscoveredExtension>* scanned);
  // Ends and forgets the host, if any, and removes its init-data folder.
  void stop();
  // A host whose process has exited counts as not running (it is counted as a crash, and its
  // record released, by the next start).
  HostStatus status();

private:
  struct Host {
    process::Child child;
    UniqueFd stdin_pipe; // held open for the host's life
    std::uint16_t port = 0;
    std::string session_id;
    std::filesystem::path init_file;
    NodeRuntime runtime;
    std::chrono::steady_clock::time_point started_at;
    std::uint32_t restart_count = 1;
  };

  std::chrono::milliseconds port_timeout_;
  std::mutex mutex_;
  std::optional<Host> host_;
  std::uint32_t crash_count_ = 0;
};

// Removes the init-data folders of every host this process started and has not cleaned up. For
// the core's end, once it has ended its children: no host reads them any more.
void remove_host_init_folders();

} // namespace tarn::extension_host
