// The state shared by every copy of one child's Waiter, and the exit watcher thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::process {

struct Waiter::State {
  pid_t pid = -1;
  UniqueFd pidfd; // readable once the process has ended
  std::mutex mu;
  std::optional<ExitStatus> status; // set once, by whoever reaps first

  // Reaps the process when it has ended; never blocks.
  std::optional<ExitStatus> reap_now();
};

namespace detail {

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
inline int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Hands `state` to the exit watcher thread, which reaps the process when it ends and then posts
// `done` with the status on `ex` (when `done` is set). Dropped children are watched without a
// callback, so they never linger as zombies.
void watch_exit(std::shared_ptr<Waiter::State> state,
                std::optional<boost::asio::any_io_executor> ex,
                std::function<void(ExitStatus)> done);

} // namespace detail
} // namespace tarn::process
