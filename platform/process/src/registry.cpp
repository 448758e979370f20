// The children the core must end when it ends: every child started with an end signal, and the
// process groups such children left running after they were reaped. The parent-death signal
// reaches only the children themselves; on a normal end the core also signals their groups and
// whatever their members started outside them (a debug adapter's debugger server and debuggee
// each lead a group of their own).
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "state.hpp"

namespace tarn::process {
namespace detail {
namespace {

struct OrphanGroup {
  pid_t id;
  int sig;
};

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Waiter::State>> children;
  std::vector<OrphanGroup> orphans;

  // Forgets handles that are gone and groups that have ended (or whose id now names another
  // process, which shows that the group ended long ago).
  void prune() {
    std::erase_if(children, [](const auto& w) { return w.expired(); });
    std::erase_if(orphans, [](const OrphanGroup& g) {
      return (::kill(-g.id, 0) < 0 && errno == ESRCH) || pid_in_use(g.id);
    });
  }
};

Registry& registry() {
  static auto* r = new Registry; // used on the exit path, after static destructors may have run
  return *r;
}

} // namespace

bool pid_in_use(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void register_child(const std::shared_ptr<Waiter::State>& state) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.prune();
  r.children.push_back(state);
}

void note_orphan_group(pid_t group, int sig) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.orphans.push_back({group, sig});
}

} // namespace detail

void end_children() {
  auto& r = detail::registry();
  std::vector<std::shared_ptr<Waiter::State>> children;
  {
    std::lock_guard lock(r.mu);
    for (const auto& w : r.children)
      if (auto s = w.lock())
        children.push_back(std::move(s));
  }
  for (const auto& s : children) {
    std::lock_guard lock(s->mu);
    // Not reaped yet, so the child's pid, and with it its group id, is still ours.
    if (!s->reap_locked())
      (void)detail::signal_tree(s->pid, s->leads_session, s->pidfd.get(), s->end_signal);
  }
  std::vector<detail::OrphanGroup> orphans;
  {
    std::lock_guard lock(r.mu);
    orphans = r.orphans;
  }
  for (const auto& g : orphans)
    if (!detail::pid_in_use(g.id))
      (void)detail::signal_tree(g.id, false, -1, g.sig);
}

} // namespace tarn::process
