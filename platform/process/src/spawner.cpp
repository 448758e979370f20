// Creating child processes: one dedicated thread creates every child with
// clone(CLONE_VM | CLONE_VFORK), the way posix_spawn does, but with room to set the
// parent-death signal, which posix_spawn cannot.
//
// The kernel sends the parent-death signal when the thread that created the child ends, not
// when the process does. Pool threads come and go, so every child is created on the spawner
// thread, which is started once and never ends: the signal then fires exactly when the core
// ends, SIGKILL included.
//
// The new process shares the core's memory until it execs (CLONE_VM), while the spawner thread
// is suspended (CLONE_VFORK). It therefore touches only its plan and its own stack and calls
// nothing but the kernel: no allocation, no lock, no C library state. Its failure (errno) is
// written into the plan, which the spawner reads once the kernel resumes it.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "state.hpp"
#include "tarn/log.hpp"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

namespace tarn::process::detail {
namespace {

// The kernel's own sigaction record (what rt_sigaction reads), not the C library's.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr std::size_t kSigsetBytes = sizeof(std::uint64_t);
constexpr int kLastSignal = 64;

__attribute__((no_sanitize("address", "undefined"))) long sys(long number, long a = 0, long b = 0,
                                                              long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d, 0L, 0L);
}

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void give_up(SpawnPlan& plan,
                                                                               int error) {
  plan.error = error;
  sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts `from` on standard stream `to`, without close-on-exec.
__attribute__((no_sanitize("address", "undefined"))) bool place(int from, int to) {
  if (from == to)
    return sys(SYS_fcntl, to, F_SETFD, 0) == 0;
  return sys(SYS_dup3, from, to, 0) == to;
}

__attribute__((no_sanitize("address", "undefined"))) bool is_extra(const SpawnPlan& plan, int fd) {
  for (std::size_t i = 0; i < plan.extra_count; ++i)
    if (plan.extra_at[i] == fd)
      return true;
  return false;
}

// The new process, up to exec. Runs on the spawner's private stack in the core's memory; no
// sanitizer bookkeeping either, as that would act on the suspended spawner thread's behalf.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
  if (sys(plan.session ? SYS_setsid : SYS_setpgid) < 0)
    give_up(plan, errno);
  if (plan.death_signal != 0) {
    if (sys(SYS_prctl, PR_SET_PDEATHSIG, plan.death_signal) < 0)
      give_up(plan, errno);
    // The core may have ended between the clone and the prctl; then nobody will signal us.
    if (sys(SYS_getppid) != plan.parent)
      give_up(plan, ESRCH);
  }

  if (plan.tty) {
    // A session leader without a terminal that opens one gets it as its controlling terminal.
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(plan.tty), O_RDWR);
    if (fd < 0)
      give_up(plan, errno);
    for (int to = 0; to < 3; ++to)
      if (!place(static_cast<int>(fd), to))
        give_up(plan, errno);
    if (fd > 2)
      sys(SYS_close, fd);
  } else {
    for (int to = 0; to < 3; ++to) {
      const int from = plan.source[to];
      if (from == SpawnPlan::kKeep)
        continue;
      if (from == SpawnPlan::kDevNull) {
        const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"),
                            plan.null_flags[to] | O_CLOEXEC);
        if (fd < 0 || !place(static_cast<int>(fd), to))
          give_up(plan, errno);
        if (fd != to)
          sys(SYS_close, fd);
      } else if (!place(from, to)) {
        give_up(plan, errno);
      }
    }
  }
  // The extra descriptors: their sources lie above every number they go to (the core copied
  // them there), so no placement overwrites a source still to be placed.
  for (std::size_t i = 0; i < plan.extra_count; ++i)
    if (sys(SYS_dup3, plan.extra_from[i], plan.extra_at[i], 0) != plan.extra_at[i])
      give_up(plan, errno);
  // Only those and the three standard streams reach the program, even descriptors some library
  // opened without close-on-exec.
  for (int fd = 3; fd <= plan.extra_top; ++fd)
    if (!is_extra(plan, fd))
      sys(SYS_close, fd);
  if (sys(SYS_close_range, plan.extra_top + 1, ~0U, 0) < 0)
    for (long fd = plan.extra_top + 1; fd < 65536; ++fd)
      sys(SYS_close, fd);
  if (plan.cwd && sys(SYS_chdir, reinterpret_cast<long>(plan.cwd)) < 0)
    give_up(plan, errno);

  // Default dispositions (the core ignores SIGPIPE), then an empty mask. Every signal stays
  // blocked until the last step, so no handler of the core can run here.
  KernelSigaction dfl{};
  for (int sig = 1; sig <= kLastSignal; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kSigsetBytes);
  const std::uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);

  // The rule of execvp: on to the next candidate after "not found"-like failures, and report
  // EACCES when some candidate was not executable; any other failure ends the search.
  bool denied = false;
  int last = ENOENT;
  for (std::size_t i = 0; i < plan.path_count; ++i) {
    sys(SYS_execve, reinterpret_cast<long>(plan.paths[i]), reinterpret_cast<long>(plan.argv),
        reinterpret_cast<long>(plan.envp));
    last = errno;
    switch (last) {
    case EACCES:
      denied = true;
      break;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
      break;
    default:
      give_up(plan, last);
    }
  }
  give_up(plan, denied ? EACCES : last);
}

struct Job {
  SpawnPlan* plan;
  std::expected<Spawned, int> result = std::unexpected(0);
  bool done = false;
};

class Spawner {
public:
  Spawner() {
    constexpr std::size_t kGuard = 4096;
    void* mem = ::mmap(nullptr, kStackBytes + kGuard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
      log::panic("spawner: no memory for the child stack");
    ::mprotect(mem, kGuard, PROT_NONE); // stacks grow down: overflow hits the guard
    stack_top_ = static_cast<char*>(mem) + kGuard + kStackBytes;
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), "tarn-spawner");
    t.detach(); // lives as long as the process: its end is what the children's signal reports
  }

  std::expected<Spawned, int> spawn(SpawnPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return std::move(job.result);
  }

private:
  static constexpr std::size_t kStackBytes = 64 * 1024;

  void run() {
    // Signals aimed at the whole process never land on this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job->result = create(*job->plan);
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::expected<Spawned, int> create(SpawnPlan& plan) {
    plan.error = 0;
    // Block every signal, the C library's own included, so none is handled in the new process
    // while it shares our memory; it starts with this mask and clears it just before exec.
    const std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t old = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kSigsetBytes);
    int pidfd = -1;
    const pid_t pid = ::clone(child_main, stack_top_,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
    const int clone_error = errno;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kSigsetBytes);
    if (pid < 0)
      return std::unexpected(clone_error);
    UniqueFd fd(pidfd);
    // CLONE_VFORK: we run again once the new process has exec'd or given up.
    if (const int error = plan.error; error != 0) {
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info, WEXITED) <
                 0 &&
             errno == EINTR) {
      }
      return std::unexpected(error);
    }
    return Spawned{pid, std::move(fd)};
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  char* stack_top_ = nullptr;
};

Spawner& spawner() {
  static auto* s = new Spawner; // never destroyed: its thread lives until the process ends
  return *s;
}

} // namespace

std::expected<Spawned, int> spawn_process(SpawnPlan& plan) {
  return spawner().spawn(plan);
}

} // namespace tarn::process::detail
