// Tree kill by process group and session: every child leads its own group (or session), and the
// group id names its members whether or not the child itself is still there.
//
// While the child is not reaped its pid keeps the group and session ids taken, and holding its
// lock keeps it unreaped, so signalling the group reaches our processes only. Once the child is
// reaped, the ids stay taken while any member lives; if the id names a process again, the group
// ended long ago and there is nothing left to kill.
//
// The group is stopped first; then /proc is searched, pass after pass until nothing new turns up,
// for processes of the group, of the child's session when it leads one (job-control shells move
// their jobs into groups of their own) and children of anything found so far (descendants that
// left the group). Each is pinned by a pidfd, checked again and stopped; stopped processes
// neither fork nor exit, so the tree holds still. Then everything is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "state.hpp"
#include "tarn/process/proc.hpp"

namespace tarn::process {
namespace {

// Stops and pins every process that belongs to the tree of group `id`; `parents` holds the pids
// whose children belong too.
std::map<pid_t, UniqueFd> stop_members(pid_t id, bool session, std::set<pid_t> parents) {
  std::map<pid_t, UniqueFd> members;
  auto belongs = [&](const ProcStat& st) {
    if (st.state == 'Z' || st.state == 'X') // ended: can neither fork nor be stopped
      return false;
    return st.pgrp == id || (session && st.session == id) || parents.contains(st.ppid);
  };
  for (bool found = true; found;) {
    found = false;
    for (pid_t pid : numbered_entries()) {
      if (pid == id || members.contains(pid))
        continue;
      auto st = read_proc_stat(pid);
      if (!st || !belongs(*st))
        continue;
      UniqueFd fd(detail::pidfd_open(pid));
      // Check again once the pid is pinned by the pidfd: it may have been reused in between.
      if (fd.get() < 0 || !(st = read_proc_stat(pid)) || !belongs(*st))
        continue;
      detail::pidfd_send_signal(fd.get(), SIGSTOP);
      members.emplace(pid, std::move(fd));
      parents.insert(pid);
      found = true;
    }
  }
  return members;
}

} // namespace

namespace detail {

int signal_tree(pid_t id, bool session, int child_pidfd, int sig, std::vector<UniqueFd>* reached) {
  std::set<pid_t> parents;
  if (child_pidfd >= 0) {
    ::kill(-id, SIGSTOP);
    parents.insert(id);
  }
  auto members = stop_members(id, session, std::move(parents));
  ::kill(-id, sig);
  for (auto& [pid, fd] : members)
    pidfd_send_signal(fd.get(), sig);
  // The child itself, even if it moved to another group.
  int error = 0;
  if (child_pidfd >= 0 && pidfd_send_signal(child_pidfd, sig) < 0 && errno != ESRCH)
    error = errno;
  if (sig != SIGKILL) {
    // A stopped process acts on the signal once it runs again.
    ::kill(-id, SIGCONT);
    for (auto& [pid, fd] : members)
      pidfd_send_signal(fd.get(), SIGCONT);
    if (child_pidfd >= 0)
      pidfd_send_signal(child_pidfd, SIGCONT);
  }
  if (reached)
    for (auto& [pid, fd] : members)
      reached->push_back(std::move(fd));
  return error;
}

} // namespace detail

namespace {

// kill_tree, handing the pidfds of the processes reached besides the child to `reached`.
std::expected<void, int> kill_tree_of(const std::shared_ptr<Waiter::State>& state,
                                      std::vector<UniqueFd>* reached) {
  Waiter::State& s = *state;
  std::expected<void, int> outcome;
  {
    std::lock_guard lock(s.mu);
    const pid_t id = s.pid;
    const bool held = !s.reap_locked();
    // Once the child is reaped only its group (or session) can be left, and only while the id
    // names no process again.
    const bool group_left = ::kill(-id, 0) == 0 || errno == EPERM;
    if (held || (!detail::pid_in_use(id) && (group_left || s.leads_session)))
      if (const int error =
              detail::signal_tree(id, s.leads_session, held ? s.pidfd.get() : -1, SIGKILL, reached))
        outcome = std::unexpected(error);
  }
  return outcome;
}

} // namespace

std::expected<void, int> Waiter::kill_tree() const {
  auto outcome = kill_tree_of(state_, nullptr);
  // Collected here when it has ended already, else by the reaper thread once it has.
  if (!state_->reap_now())
    detail::watch_exit(state_, std::nullopt, {});
  return outcome;
}

bool Waiter::end_tree(std::chrono::steady_clock::time_point deadline) const {
  std::vector<UniqueFd> left;
  (void)kill_tree_of(state_, &left);
  // A pidfd polls readable once its process has ended; the child is reaped as well.
  bool child_done = state_->reap_now().has_value();
  while (!left.empty() || !child_done) {
    std::vector<pollfd> fds;
    for (const auto& fd : left)
      fds.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
    if (!child_done)
      fds.push_back({.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0});
    const int ms = detail::ms_until(deadline);
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR)
      break;
    for (std::size_t i = left.size(); i-- > 0;)
      if (fds[i].revents != 0)
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    child_done = state_->reap_now().has_value();
    if (ms == 0)
      break;
  }
  if (!child_done)
    detail::watch_exit(state_, std::nullopt, {});
  return left.empty() && child_done;
}

} // namespace tarn::process
