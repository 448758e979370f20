// Spawning with posix_spawn and the shared, read-once exit status behind a pidfd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "state.hpp"
#include "tarn/process/process.hpp"

extern char** environ;

namespace tarn::process {

std::optional<ExitStatus> Waiter::State::reap_now() {
  std::lock_guard lock(mu);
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

namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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
  SpawnAttr sa;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const bool session = c.tty || c.group == Group::session;
  flags |= session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&sa.attr, flags);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  UniqueFd our_in, our_out, our_err;
  std::vector<UniqueFd> child_ends; // closed in the core once the child has started
  auto stream = [&](Stdio mode, int target, UniqueFd& ours) -> std::expected<void, int> {
    switch (mode) {
    case Stdio::null:
      posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::core_stderr:
      if (target == 0)
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
      else if (target != 2)
        posix_spawn_file_actions_adddup2(&sa.actions, 2, target);
      return {};
    case Stdio::pipe: {
      auto p = make_pipe();
      if (!p)
        return std::unexpected(p.error());
      UniqueFd& child_end = target == 0 ? p->first : p->second;
      ours = std::move(target == 0 ? p->second : p->first);
      posix_spawn_file_actions_adddup2(&sa.actions, child_end.get(), target);
      child_ends.push_back(std::move(child_end));
      return {};
    }
    }
    return {};
  };
  if (c.tty) {
    // A session leader without a terminal that opens one gets it as its controlling terminal.
    posix_spawn_file_actions_addopen(&sa.actions, 0, c.tty->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&sa.actions, 0, 2);
  } else {
    if (auto r = stream(c.stdin_mode, 0, our_in); !r)
      return std::unexpected(SpawnError{r.error()});
    if (auto r = stream(c.stdout_mode, 1, our_out); !r)
      return std::unexpected(SpawnError{r.error()});
    if (auto r = stream(c.stderr_mode, 2, our_err); !r)
      return std::unexpected(SpawnError{r.error()});
  }
  // The child keeps its three standard streams and nothing else, even a descriptor that some
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (c.cwd)
    posix_spawn_file_actions_addchdir_np(&sa.actions, c.cwd->c_str());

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

  if (c.program.empty())
    return std::unexpected(SpawnError{ENOENT});
  pid_t pid = -1;
  const int rc =
      c.program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, c.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
          : ::posix_spawn(&pid, c.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0)
    return std::unexpected(SpawnError{rc});
  child_ends.clear();

  const int pidfd = detail::pidfd_open(pid);
  if (pidfd < 0) {
    // Not reaped yet, so the pid is still ours to kill and collect.
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnError{err});
  }
  auto state = std::make_shared<Waiter::State>();
  state->pid = pid;
  state->pidfd = UniqueFd(pidfd);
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

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

} // namespace tarn::process
