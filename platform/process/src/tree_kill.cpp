// Tree kill: stop the child, then repeatedly collect from /proc the processes whose parent is
// already collected (and, when the child leads a session, every process of that session), stop
// each through its own pidfd, until a pass finds nothing new; then kill them all. Stopped
// processes cannot fork, so nothing escapes between the passes and the kill.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "state.hpp"
#include "tarn/read_file.hpp"

namespace tarn::process {
namespace {

struct ProcStat {
  pid_t ppid = 0;
  pid_t sid = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text)
    return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  char state = 0;
  int ppid = 0, pgrp = 0, sid = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4)
    return std::nullopt;
  return ProcStat{ppid, sid};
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

} // namespace

std::expected<void, int> Waiter::kill_tree() const {
  if (state_->reap_now())
    return {};
  const pid_t root = state_->pid;
  if (auto r = signal(SIGSTOP); !r)
    return r;
  const bool leads_session = ::getsid(root) == root;

  std::set<pid_t> members{root};
  std::vector<UniqueFd> held; // pidfds of the collected descendants
  for (bool found = true; found;) {
    found = false;
    for (pid_t pid : all_pids()) {
      if (members.contains(pid))
        continue;
      auto belongs = [&] {
        auto st = read_stat(pid);
        return st && (members.contains(st->ppid) || (leads_session && st->sid == root));
      };
      if (!belongs())
        continue;
      UniqueFd fd(detail::pidfd_open(pid));
      // Check again once the pid is pinned by the pidfd: it may have been recycled in between.
      if (fd.get() < 0 || !belongs())
        continue;
      detail::pidfd_send_signal(fd.get(), SIGSTOP);
      members.insert(pid);
      held.push_back(std::move(fd));
      found = true;
    }
  }
  for (auto& fd : held)
    detail::pidfd_send_signal(fd.get(), SIGKILL);
  return kill();
}

} // namespace tarn::process
