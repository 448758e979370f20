// Helpers of the session tests: a marker put into the environment of every process a test
// starts, the processes that still carry it, threads of this process by name, and waiting for a
// condition with a generous limit (the machine may be loaded).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_scan.hpp"
#include "tarn/process/proc.hpp"

namespace tarn::terminal::test {

using tarn::test::eventually;

// Unique per test run: "TARN_TEST_MARK=<pid>-<n>".
inline std::string new_marker() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++n);
}
inline constexpr const char* kMarkerName = "TARN_TEST_MARK";

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Live processes whose environment holds the marker (zombies have an empty environ).
inline std::vector<pid_t> marked_processes(const std::string& marker) {
  const std::string entry = std::string(kMarkerName) + "=" + marker;
  std::vector<pid_t> out;
  for (pid_t pid : process::numbered_entries("/proc")) {
    const std::string env = tarn::test::proc_text(pid, "environ");
    std::size_t at = 0;
    while (at < env.size()) {
      const auto end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, entry) == 0) {
        out.push_back(pid);
        break;
      }
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
  }
  return out;
}

// Kills what a failed test left behind, so one failure does not leak into the next test.
inline void kill_marked(const std::string& marker) {
  for (pid_t pid : marked_processes(marker))
    ::kill(pid, SIGKILL);
}

// Threads of this process with that name.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (pid_t tid : process::numbered_entries("/proc/self/task")) {
    std::string comm = read_all("/proc/self/task/" + std::to_string(tid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    n += comm == name;
  }
  return n;
}

} // namespace tarn::terminal::test
