// Preparing a child (streams, environment, the files to execute) and the shared, read-once exit
// status behind its pidfd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "state.hpp"
#include "tarn/process/process.hpp"

extern char** environ;

namespace tarn::process {

std::optional<ExitStatus> Waiter::State::reap_now() {
  std::lock_guard lock(mu);
  return reap_locked();
}

std::optional<ExitStatus> Waiter::State::reap_locked() {
  if (status)
    return status;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                  WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Only possible when something else reaped our child behind our back; report a failure
    // rather than waiting forever.
    status = ExitStatus{.code = -1, .signal = 0};
    return status;
  }
  if (info.si_pid == 0)
    return std::nullopt;
  if (info.si_code == CLD_EXITED)
    status = ExitStatus{.code = info.si_status, .signal = 0};
  else
    status = ExitStatus{.code = 128 + info.si_status, .signal = info.si_status};
  // Processes the child left in its group keep the group id taken, so it stays ours to end
  // when the core ends.
  if (end_signal != 0 && (::kill(-pid, 0) == 0 || errno == EPERM))
    detail::note_orphan_group(pid, end_signal);
  return status;
}

pid_t Waiter::pid() const {
  return state_->pid;
}

std::optional<ExitStatus> Waiter::try_wait() const {
  return state_->reap_now();
}

std::optional<ExitStatus> Waiter::wait_for(std::chrono::milliseconds timeout) const {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (auto s = state_->reap_now())
      return s;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0)
      return std::nullopt;
    pollfd p{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
  }
}

ExitStatus Waiter::wait() const {
  for (;;) {
    if (auto s = state_->reap_now())
      return *s;
    pollfd p{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, -1);
  }
}

std::expected<void, int> Waiter::signal(int sig) const {
  // The pidfd pins the process until it is reaped, after which this fails with ESRCH: a recycled
  // pid can never be hit.
  if (detail::pidfd_send_signal(state_->pidfd.get(), sig) < 0 && errno != ESRCH)
    return std::unexpected(errno);
  return {};
}

std::expected<void, int> Waiter::kill() const {
  return signal(SIGKILL);
}

int Waiter::exit_fd() const {
  return state_->pidfd.get();
}

namespace {

std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto removed = [&](std::string_view name) {
    for (const auto& r : c.env_remove)
      if (r == name)
        return true;
    for (const auto& [k, v] : c.env)
      if (k == name)
        return true;
    return false;
  };
  if (!c.clear_env)
    for (char** e = environ; e && *e; ++e)
      if (!removed(name_of(*e)))
        out.emplace_back(*e);
  // Later entries replace earlier ones of the same name.
  for (std::size_t i = 0; i < c.env.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < c.env.size(); ++j)
      later = later || c.env[j].first == c.env[i].first;
    if (!later)
      out.push_back(c.env[i].first + "=" + c.env[i].second);
  }
  return out;
}

bool command_holds_nul(const Command& c) {
  auto any = [](const auto& texts) {
    for (const auto& t : texts)
      if (holds_nul(t))
        return true;
    return false;
  };
  if (holds_nul(c.program) || any(c.args) || any(c.env_remove))
    return true;
  for (const auto& [name, value] : c.env)
    if (holds_nul(name) || holds_nul(value))
      return true;
  return (c.argv0 && holds_nul(*c.argv0)) || (c.cwd && holds_nul(*c.cwd)) ||
         (c.tty && holds_nul(*c.tty));
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0)
    return std::unexpected(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The files execvp would try for `program`: the program itself when it holds a "/", else the
// program in each entry of PATH in order (an empty entry is the working folder; without PATH,
// "/bin:/usr/bin").
std::expected<std::vector<std::string>, int> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return std::vector<std::string>{program};
  if (program.size() > NAME_MAX)
    return std::unexpected(ENAMETOOLONG);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.size() + program.size() + 1 < PATH_MAX)
      out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos)
      return out;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (waiter_.state_ptr() && !waiter_.try_wait())
    detail::watch_exit(waiter_.state_ptr(), std::nullopt, {});
}

std::expected<Child, SpawnError> Child::spawn(const Command& c) {
  if (command_holds_nul(c))
    return std::unexpected(SpawnError{.code = EINVAL, .nul_byte = true});
  if (c.program.empty())
    return std::unexpected(SpawnError{ENOENT});
  detail::SpawnPlan plan;
  plan.parent = ::getpid();
  plan.death_signal = c.parent_death_signal;
  plan.session = c.tty || c.group == Group::session;

  UniqueFd our_in, our_out, our_err;
  std::vector<UniqueFd> child_ends; // closed in the core once the child has started
  auto stream = [&](Stdio mode, int target, UniqueFd& ours) -> std::expected<void, int> {
    plan.null_flags[target] = target == 0 ? O_RDONLY : O_WRONLY;
    switch (mode) {
    case Stdio::null:
      plan.source[target] = detail::SpawnPlan::kDevNull;
      return {};
    case Stdio::core_stderr:
      // Standard input never comes from the core; standard error is already the core's.
      plan.source[target] = target == 0   ? detail::SpawnPlan::kDevNull
                            : target == 2 ? detail::SpawnPlan::kKeep
                                          : 2;
      return {};
    case Stdio::pipe: {
      auto p = make_pipe();
      if (!p)
        return std::unexpected(p.error());
      UniqueFd& child_end = target == 0 ? p->first : p->second;
      ours = std::move(target == 0 ? p->second : p->first);
      plan.source[target] = child_end.get();
      child_ends.push_back(std::move(child_end));
      return {};
    }
    }
    return {};
  };
  if (c.tty) {
    plan.tty = c.tty->c_str();
  } else {
    if (auto r = stream(c.stdin_mode, 0, our_in); !r)
      return std::unexpected(SpawnError{r.error()});
    if (auto r = stream(c.stdout_mode, 1, our_out); !r)
      return std::unexpected(SpawnError{r.error()});
    if (auto r = stream(c.stderr_mode, 2, our_err); !r)
      return std::unexpected(SpawnError{r.error()});
  }
  if (c.cwd)
    plan.cwd = c.cwd->c_str();

  // Each extra descriptor is copied above every number one goes to, so the child can place them
  // in any order; the copies close in the core once the child has started.
  std::vector<int> extra_from, extra_at;
  for (const ExtraFd& e : c.extra_fds) {
    if (e.fd < 0 || e.at < 3 || std::ranges::count(extra_at, e.at) != 0)
      return std::unexpected(SpawnError{EINVAL});
    extra_at.push_back(e.at);
    plan.extra_top = std::max(plan.extra_top, e.at);
  }
  for (const ExtraFd& e : c.extra_fds) {
    UniqueFd copy(::fcntl(e.fd, F_DUPFD_CLOEXEC, plan.extra_top + 1));
    if (copy.get() < 0)
      return std::unexpected(SpawnError{errno});
    extra_from.push_back(copy.get());
    child_ends.push_back(std::move(copy));
  }
  plan.extra_from = extra_from.data();
  plan.extra_at = extra_at.data();
  plan.extra_count = extra_at.size();

  auto candidates = exec_candidates(c.program);
  if (!candidates)
    return std::unexpected(SpawnError{candidates.error()});
  std::vector<const char*> paths;
  for (const auto& p : *candidates)
    paths.push_back(p.c_str());
  plan.paths = paths.data();
  plan.path_count = paths.size();

  std::vector<std::string> args;
  args.push_back(c.argv0.value_or(c.program));
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = build_env(c);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();

  auto spawned = detail::spawn_process(plan);
  if (!spawned)
    return std::unexpected(SpawnError{spawned.error()});
  child_ends.clear();

  auto state = std::make_shared<Waiter::State>();
  state->pid = spawned->pid;
  state->pidfd = std::move(spawned->pidfd);
  state->leads_session = plan.session;
  state->end_signal = c.parent_death_signal;
  if (state->end_signal != 0)
    detail::register_child(state);
  Child child{Waiter(std::move(state))};
  child.stdin_ = std::move(our_in);
  child.stdout_ = std::move(our_out);
  child.stderr_ = std::move(our_err);
  return child;
}

void Waiter::start_async_wait(std::shared_ptr<State> state, boost::asio::any_io_executor ex,
                              std::function<void(ExitStatus)> done) {
  detail::watch_exit(std::move(state), std::move(ex), std::move(done));
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

} // namespace tarn::process
