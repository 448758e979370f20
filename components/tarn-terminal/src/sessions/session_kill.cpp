// Session members from /proc, each pinned by a pidfd and checked again before it is signalled, so
// a recycled pid is never hit.
//
// A session id stays reserved while any process of the session lives (the kernel keeps the number
// attached to the session), so a scan can only meet another session of the same id once this one
// has ended and its id has gone round the whole pid space to a new session leader.
#include "tarn/terminal/sessions/session_kill.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tarn/read_file.hpp"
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
  auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text)
    return false;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos)
    return false;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
    return false;
  return session == sid && state != 'Z' && state != 'X';
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d)
    return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == 0 && v > 0)
      out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

// One pass: signals each live member not in `done` and adds it there. Gives the number signalled.
std::size_t signal_pass(pid_t sid, int sig, std::set<pid_t>& done) {
  std::size_t n = 0;
  for (pid_t pid : all_pids()) {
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

std::size_t signal_session(pid_t sid, int sig) {
  if (sid <= 0)
    return 0;
  std::set<pid_t> done;
  return signal_pass(sid, sig, done);
}

void kill_session(pid_t sid) {
  if (sid <= 0)
    return;
  std::set<pid_t> done;
  // A killed process cannot fork any more, so each pass can only find what the previous one's
  // members forked before they died; the bound is a guard, never reached in practice.
  for (int pass = 0; pass < 64 && signal_pass(sid, SIGKILL, done) > 0; ++pass) {
  }
}

} // namespace tarn::terminal
