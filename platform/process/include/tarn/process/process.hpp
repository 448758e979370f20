// Child processes on Linux: every program the core starts goes through here.
//
//   process::Command cmd{.program = "git", .args = {"status", "--porcelain"}, .cwd = repo};
//   auto child = process::Child::spawn(cmd);          // error: SpawnError, message() is the OS
//   text auto out = process::collect(std::move(*child), {.timeout = 10s, .kill_tree = true});
//   // out->stdout_bytes, out->stderr_bytes, out->status (nullopt when the time limit hit)
//
// Spawning (clone with CLONE_VM | CLONE_VFORK on one dedicated spawner thread, as posix_spawn
// does, plus the parent-death signal; the PATH rule of execvp for a program without "/"):
//  - a NUL byte anywhere in the program, argv0, arguments, environment, working folder or terminal
//    path fails the spawn (`SpawnError::nul_byte`) before anything runs;
//  - argv is `program` followed by `args` (`argv0` replaces argv[0] when set);
//  - environment: the core's own (`environ`) unless `clear_env`, then `env_remove` names dropped,
//    then `env` entries set in order (a later entry replaces an earlier one; names are
//    case-sensitive);
//  - working directory `cwd` when set (a missing one fails the spawn with ENOENT);
//  - each standard stream is the null device, a new pipe, or (output streams only) the core's own
//    standard error. A child never gets the core's standard input or output: in headless mode
//    they are the command channel. `extra_fds` hands further descriptors of the core to the child
//    at the numbers they name (a browser's DevTools pipe on 3 and 4). Every other descriptor is
//    closed in the child;
//  - the child leads a new process group, or a new session (`Group::session`); with `tty` set it
//    also opens that terminal, which becomes its controlling terminal and its three standard
//    streams (platform/pty uses this);
//  - signal dispositions and the signal mask are reset to their defaults in the child (the core
//    ignores SIGPIPE; a child must not inherit that);
//  - the child gets `parent_death_signal` when the core ends by any path, SIGKILL included. The
//    kernel sends it when the thread that created the child ends, so every child is created on
//    the spawner thread, which lives as long as the core. The signal reaches the child only: a
//    launcher must exec its program rather than fork it. On a normal end the core calls
//    `end_children`, which also signals the child's whole tree (as `kill_tree` finds it), so what
//    a launcher forked goes too. Failures before exec (working folder, exec itself) come back as
//    the errno.
//
// Exit status: read once from the process (through a pidfd) and shared by every waiter and every
// copy of the handle's `Waiter`; nothing ever calls waitpid on a pid that may have been reaped.
// A signal n reads as exit code 128 + n. Waiting: `try_wait` (non-blocking), `wait` (blocking),
// `async_wait` on an Asio executor (completes on that executor when the child ends).
//
// `kill` sends SIGKILL through the pidfd, so it can never hit a recycled pid. `kill_tree` kills
// the child's process group by its id, whether or not the child has already ended or been
// reaped, together with every process of its session when it leads one (which catches
// double-forked orphans) and its descendants that left the group; it never stops early and
// reaps the child once it has ended.
//
// A `Child` dropped while its process still runs hands the process to a reaper thread, which
// collects the status when it ends (no zombies). Dropping does not kill.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::process {

// "<system message> (os error <code>)", the form every error text of the core uses.
using ::tarn::os_error_text;

// A program, argument, environment entry, working folder or terminal path holding a NUL byte is
// refused before anything runs: a C string would cut it, and the child would run something else.
// The refusal's text: "nul byte found in provided data".
using ::tarn::kNulByteText;

struct SpawnError {
  int code = 0;          // errno (EINVAL for a NUL byte)
  bool nul_byte = false; // refused for a NUL byte in the command
  std::string message() const { return nul_byte ? std::string(kNulByteText) : os_error_text(code); }
};

enum class Stdio {
  null,        // /dev/null
  pipe,        // a new pipe; the core's end is taken with take_stdin/take_stdout/take_stderr
  core_stderr, // the core's own standard error (output streams only)
};

// A descriptor of the core that the child gets as descriptor `at` (above 2), without
// close-on-exec. The core's `fd` stays the caller's.
struct ExtraFd {
  int fd;
  int at;
};

enum class Group {
  process_group, // leads a new process group (the default)
  session,       // leads a new session (and process group)
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> argv0;
  std::optional<std::string> cwd;
  bool clear_env = false;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  Group group = Group::process_group;
  // A terminal device (a pty slave) that becomes the controlling terminal and all three standard
  // streams; implies Group::session and overrides the three modes.
  std::optional<std::string> tty;
  // Descriptors given to the child beside its standard streams, each at its own number (a number
  // below 3 or given twice fails the spawn with EINVAL).
  std::vector<ExtraFd> extra_fds;
  // Sent to the child when the core ends (and to its group when the core ends normally). 0 only
  // for what must outlive the core: the updater's installer and the relaunched core, and shells
  // on a terminal, which get SIGHUP through the terminal instead.
  int parent_death_signal = SIGKILL;
};

struct ExitStatus {
  int code = 0;   // exit code, or 128 + signal
  int signal = 0; // the ending signal, 0 when the process exited
  bool success() const { return signal == 0 && code == 0; }
};

// The shared exit status of one child. Copies refer to the same process; any copy may wait.
class Waiter {
public:
  pid_t pid() const;
  std::optional<ExitStatus> try_wait() const;
  ExitStatus wait() const;
  // Blocks up to `timeout`; nullopt when the child still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const;
  // SIGKILL through the pidfd. An already ended child counts as killed.
  std::expected<void, int> kill() const;
  std::expected<void, int> signal(int sig) const;
  // Kills the child and its whole tree (see the file comment). Error: errno other than "gone".
  std::expected<void, int> kill_tree() const;
  // The same, then waits until the child and every process the kill reached have ended (a zombie
  // counts as ended), or until `deadline`. True when all of them ended in time. For a caller that
  // must not act before the tree is gone, such as removing a folder the tree writes into.
  bool end_tree(std::chrono::steady_clock::time_point deadline) const;
  // A descriptor that polls readable once the process has ended (it need not be reaped yet);
  // owned by the shared state, valid while any copy lives. Lets readers of the child's pipes
  // notice its end even while something it left behind keeps the pipes open.
  int exit_fd() const;

  // Completes with the ExitStatus on `ex` when the child ends.
  template <class Token>
  auto async_wait(const boost::asio::any_io_executor& ex, Token&& token) const {
    return boost::asio::async_initiate<Token, void(ExitStatus)>(
        [](auto handler, std::shared_ptr<State> state, boost::asio::any_io_executor ex) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          start_async_wait(std::move(state), ex, [shared](ExitStatus s) { (*shared)(s); });
        },
        token, state_, ex);
  }

  struct State;
  explicit Waiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state_ptr() const { return state_; }

private:
  static void start_async_wait(std::shared_ptr<State> state, boost::asio::any_io_executor ex,
                               std::function<void(ExitStatus)> done);
  std::shared_ptr<State> state_;
};

class Child {
public:
  static std::expected<Child, SpawnError> spawn(const Command& command);

  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  ~Child(); // a still running process goes to the reaper

  pid_t pid() const { return waiter_.pid(); }
  const Waiter& waiter() const { return waiter_; }
  std::optional<ExitStatus> try_wait() const { return waiter_.try_wait(); }
  ExitStatus wait() const { return waiter_.wait(); }
  std::expected<void, int> kill() const { return waiter_.kill(); }
  std::expected<void, int> kill_tree() const { return waiter_.kill_tree(); }

  // The core's ends of the pipes (empty when that stream is not a pipe, or already taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

private:
  explicit Child(Waiter waiter) : waiter_(std::move(waiter)) {}
  Waiter waiter_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Runs a child to its end, writing `input` to its standard input (when that is a pipe) and
// reading both output pipes at once, so no pipe can fill up and stall the child.
struct CollectOptions {
  std::string input;
  std::optional<std::chrono::milliseconds> timeout;
  bool kill_tree = true; // at the time limit: kill the whole tree, or only the child
  // Bytes kept of each output stream; the rest is still read (the child never stalls) but
  // dropped, noting only whether it held anything but ASCII white space.
  std::size_t keep_bytes = SIZE_MAX;
};
struct Collected {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<ExitStatus> status; // nullopt when the time limit stopped the child
  bool timed_out = false;
  // A dropped part (beyond keep_bytes) held a byte other than ASCII white space.
  bool stdout_dropped_text = false;
  bool stderr_dropped_text = false;
};
// Error: errno of a failed read, ENOMEM when the output does not fit in memory; the child is
// killed then (its tree when `kill_tree`). After a time limit the pipes are read until the killed
// child's descendants that still hold them are gone too, or for at most one more second.
std::expected<Collected, int> collect(Child child, const CollectOptions& options = {});

// Spawns and collects in one step. Error text: the spawn error's message or the read error's.
std::expected<Collected, std::string> run(const Command& command,
                                          const CollectOptions& options = {});

// A descriptor watched while a bounded write waits for room, and what to do when it is readable
// (drain a peer's output so the peer can go on reading ours); false stops watching it.
struct WriteWatch {
  int fd;
  std::function<bool()> on_ready;
};
// The one writer for a peer's pipe: writes all of `data` to the non-blocking `fd` before
// `deadline`. Errors: ETIMEDOUT when the deadline passed, EPIPE when `end_fd` polls readable (the
// peer has ended: nothing reads its input any more, even when a process it left running holds the
// pipe open) and there is no room, else the write's errno.
std::expected<void, int> write_until(int fd, std::string_view data,
                                     std::chrono::steady_clock::time_point deadline,
                                     int end_fd = -1, std::vector<WriteWatch> watch = {});

// What a peer that has ended left in its output pipe: reads exactly the bytes the pipe holds now
// (everything the peer wrote is in it once the peer has exited), handing each piece to `take`,
// and never waits, even while a process the peer left running holds the pipe open.
void read_left_in_pipe(int fd, const std::function<void(std::string_view)>& take);

// A peer's input, written a whole message at a time through write_until. A write that fails after
// part of its message went out leaves the message torn; the input is then cut, and every later
// write fails with that write's error, so nothing is ever appended to a torn message. A write
// that fails before any of its message went out changes nothing.
class PeerInput {
public:
  PeerInput() = default;
  explicit PeerInput(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, int> write(std::string_view message,
                                 std::chrono::steady_clock::time_point deadline, int end_fd = -1,
                                 std::vector<WriteWatch> watch = {});
  int get() const { return fd_.get(); }
  void reset() { fd_.reset(); }

private:
  UniqueFd fd_;
  int cut_ = 0; // the error of the write that tore a message
};

// Signals every child still running that has a parent-death signal, its process group (and
// session, when it leads one) and their descendants that left them, with that signal; and the
// groups such children left behind, with what their members started. Called on the core's
// normal end.
void end_children();

// Ignores SIGPIPE in the core, so a write to a closed pipe is an EPIPE error, not a crash. Called
// once at start-up; children get default dispositions back.
void ignore_sigpipe();

} // namespace tarn::process
