// Looking at other processes from tests. A process may end between the listing of /proc and a
// read of its entries, and the kernel then fails the read (ESRCH): these readers answer as for a
// process that is gone. The process list and the stat fields come from tarn/process/proc.hpp.
// Also the tests' one wait for a condition, with a limit generous enough for a loaded machine;
// the processes a core started (by descent and by a marker in their environment) and the check
// that none survives; and a process's memory figures.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "tarn/process/proc.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::test {

// The whole of /proc/<pid>/<name> ("cmdline", "environ", "comm"); empty once the process is gone,
// and for a moment while it execs.
inline std::string proc_text(pid_t pid, const char* name) {
  auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
  return text ? std::move(*text) : std::string();
}

// The state letter of the process ('R', 'S', 'Z', 't' when stopped by its tracer, ...); 0 once
// it is gone.
inline char proc_state(pid_t pid) {
  const auto st = process::read_proc_stat(pid);
  return st ? st->state : 0;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long proc_status_kib(pid_t pid, const std::string& name) {
  const std::string status = proc_text(pid, "status");
  const auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 2);
}

struct Found {
  pid_t pid;
  std::string comm;
  std::string cmdline;
};

// Live processes (zombies left out) that descend from `core` (itself included) or hold `marker` in
// their environment. Both are needed: Chromium and clangd write over their environment block,
// and daemons such as Chromium's crash handler are re-parented away at once.
inline std::vector<Found> started_by(pid_t core, const std::string& marker) {
  struct Entry {
    pid_t ppid;
    bool marked;
    Found found;
  };
  std::map<pid_t, Entry> all;
  for (pid_t pid : process::numbered_entries()) {
    const auto st = process::read_proc_stat(pid);
    if (!st || st->state == 'Z')
      continue;
    std::string comm = proc_text(pid, "comm"), cmd = proc_text(pid, "cmdline");
    if (comm.ends_with('\n'))
      comm.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    all[pid] = {st->ppid,
                proc_text(pid, "environ").find(marker) != std::string::npos,
                {pid, comm, cmd.substr(0, 160)}};
  }
  std::set<pid_t> tree{core};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, e] : all)
      if (!tree.contains(pid) && tree.contains(e.ppid))
        grew = tree.insert(pid).second;
  }
  std::vector<Found> out;
  for (const auto& [pid, e] : all)
    if (e.marked || tree.contains(pid))
      out.push_back(e.found);
  return out;
}

// Whether one of `found` runs `program` (by its name or its argv[0], as clangd renames itself).
inline bool has(const std::vector<Found>& found, const std::string& program) {
  for (const auto& f : found) {
    const std::string argv0 = f.cmdline.substr(0, f.cmdline.find(' '));
    if (f.comm == program || std::filesystem::path(argv0).filename() == program)
      return true;
  }
  return false;
}

// Waits until every process of `found` has ended (each is pinned by a pidfd, so a reused pid is
// never mistaken for it); the survivors are reported, then killed, so a failure leaves nothing
// running.
inline bool all_end(const std::vector<Found>& found, std::chrono::seconds limit) {
  std::vector<std::pair<UniqueFd, const Found*>> pinned;
  for (const auto& f : found)
    if (UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, f.pid, 0))); fd.get() >= 0)
      pinned.emplace_back(std::move(fd), &f);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& [fd, f] : pinned) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) {
      ADD_FAILURE() << "survived: " << f->pid << " " << f->comm << ": " << f->cmdline;
      ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      all = false;
    }
  }
  return all;
}

} // namespace tarn::test
