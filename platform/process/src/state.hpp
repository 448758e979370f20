// The state shared by every copy of one child's Waiter, the spawner, the registry of live
// children, and the exit watcher thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::process {

struct Waiter::State {
  pid_t pid = -1; // also the id of the process group (and of the session) the child leads
  UniqueFd pidfd; // readable once the process has ended
  bool leads_session = false;
  int end_signal = 0; // sent to the child's group when the core ends; 0: left running
  std::mutex mu;
  std::optional<ExitStatus> status; // set once, by whoever reaps first

  // Reaps the process when it has ended; never blocks. While `mu` is held nobody can reap, so
  // the child's pid (and with it its group and session ids) cannot be reused meanwhile.
  std::optional<ExitStatus> reap_now();
  std::optional<ExitStatus> reap_locked();
};

namespace detail {

// A poll(2) timeout in milliseconds until `t`: 0 once it has passed, -1 (no limit) without one.
inline int ms_until(std::optional<std::chrono::steady_clock::time_point> t) {
  if (!t)
    return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
inline int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Everything a new process needs, prepared before it is created. Until it execs, the new
// process runs in the core's memory beside the core's other threads, so it reads only this and
// allocates nothing, takes no lock and calls nothing but the kernel.
struct SpawnPlan {
  static constexpr int kKeep = -2;    // leave the stream as the core has it
  static constexpr int kDevNull = -1; // open the null device
  pid_t parent = 0;                   // the core's pid, to check after the death signal is set
  int death_signal = 0;
  bool session = false;
  const char* tty = nullptr;
  int source[3] = {kDevNull, kDevNull, kDevNull}; // the descriptor each standard stream gets
  int null_flags[3] = {0, 0, 0};
  const int* extra_from = nullptr; // descriptors for the child beyond its standard streams
  const int* extra_at = nullptr;   // the number each gets in the child
  std::size_t extra_count = 0;
  int extra_top = 2; // the highest of those numbers
  const char* cwd = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* const* paths = nullptr; // the files to try to execute, in order
  std::size_t path_count = 0;
  int error = 0; // errno of the step that failed, written by the new process
};

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
};

// Creates the process on the spawner thread, which lives as long as the core: the parent-death
// signal fires when the creating thread ends, not the process. Error: errno.
std::expected<Spawned, int> spawn_process(SpawnPlan& plan);

// Sends `sig` to the tree of group `id`: its members, the members of session `id` when
// `session`, and every descendant of those that left them. `child_pidfd` (or -1 once the child
// is reaped) is the child that leads the group; the caller holds its lock, so its pid and with
// it the group id cannot be reused meanwhile. The tree is stopped while it is searched, so
// nothing forks away unseen; with a signal other than SIGKILL it is continued afterwards.
// Gives the errno of a failed signal to the child itself (0: sent, or the child is gone). The
// pidfds of the processes reached besides the child go to `reached` when it is given.
int signal_tree(pid_t id, bool session, int child_pidfd, int sig,
                std::vector<UniqueFd>* reached = nullptr);

// Remembers a child whose group gets its end signal when the core ends.
void register_child(const std::shared_ptr<Waiter::State>& state);
// Called once a registered child has been reaped while members of its group still run.
void note_orphan_group(pid_t group, int sig);
// Whether some process (or zombie) has `pid` as its pid.
bool pid_in_use(pid_t pid);

// Hands `state` to the exit watcher thread, which reaps the process when it ends and then posts
// `done` with the status on `ex` (when `done` is set). Dropped children are watched without a
// callback, so they never linger as zombies.
void watch_exit(std::shared_ptr<Waiter::State> state,
                std::optional<boost::asio::any_io_executor> ex,
                std::function<void(ExitStatus)> done);

} // namespace detail
} // namespace tarn::process
