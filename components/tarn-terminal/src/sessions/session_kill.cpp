// Session members from /proc, each pinned by a pidfd and checked again before it is signalled, so
// a recycled pid is never hit.
#include "tarn/terminal/sessions/session_kill.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "tarn/process/proc.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::terminal {
namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A live (not yet ended) process of session `sid`.
bool live_member(pid_t pid, pid_t sid) {
  auto st = process::read_proc_stat(pid);
  return st && st->session == sid && st->state != 'Z' && st->state != 'X';
}

// False when the session's number now belongs to a later process. While any process of the
// session lives the kernel keeps the number, so it can only have moved on once the session was
// empty: then nothing found under it is ours.
bool still_ours(const SessionId& id) {
  if (id.sid <= 0)
    return false;
  auto holder = process::read_proc_stat(id.sid);
  return !holder || !id.leader_start || holder->start_time == *id.leader_start;
}

// One pass: signals each live member not in `done` and adds it there. Gives the number signalled.
std::size_t signal_pass(pid_t sid, int sig, std::set<pid_t>& done) {
  std::size_t n = 0;
  for (pid_t pid : process::numbered_entries()) {
    if (done.contains(pid) || !live_member(pid, sid))
      continue;
    UniqueFd fd(pidfd_open(pid));
    // Check again once the pid is pinned: it may have been recycled in between.
    if (fd.get() < 0 || !live_member(pid, sid))
      continue;
    pidfd_send_signal(fd.get(), sig);
    done.insert(pid);
    ++n;
  }
  return n;
}

} // namespace

SessionId session_led_by(pid_t leader) {
  SessionId id{.sid = leader};
  if (auto st = process::read_proc_stat(leader))
    id.leader_start = st->start_time;
  return id;
}

std::size_t signal_session(const SessionId& id, int sig) {
  if (!still_ours(id))
    return 0;
  std::set<pid_t> done;
  return signal_pass(id.sid, sig, done);
}

void kill_session(const SessionId& id) {
  if (!still_ours(id))
    return;
  std::set<pid_t> done;
  // A killed process cannot fork any more, so each pass can only find what the previous one's
  // members forked before they died; the bound is a guard, never reached in practice.
  for (int pass = 0; pass < 64 && signal_pass(id.sid, SIGKILL, done) > 0; ++pass) {
  }
}

} // namespace tarn::terminal
