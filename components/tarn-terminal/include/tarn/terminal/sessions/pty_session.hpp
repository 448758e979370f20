// One program on a pseudo-terminal, as both terminal families run it: the terminal's controlling
// side (resize, release), the program's process, and the session's own thread.
//
// Input never blocks the caller: `write` only queues the bytes (at most kInputQueueLimit bytes per
// session may wait) and the session's thread writes them to the terminal, however long a program
// that does not read makes it wait. Once the program's output has ended, later writes fail with
// EPIPE and a write still waiting on the terminal is given up.
//
// Ending a session (`hang_up`, then `close_and_kill_later`): SIGHUP to the program and every
// process of its session (background jobs included), the terminal released, and a second later
// the session's thread SIGKILLs whatever is still in the session. The caller never waits for it.
//
// The session's thread ends when the output has ended or the session is dropped, and after its
// kill; no thread of a session outlives it or spins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tarn/process/process.hpp"
#include "tarn/pty/pty.hpp"
#include "tarn/terminal/error.hpp"

namespace tarn::terminal {

namespace detail {
struct SessionInput; // what a session shares with its thread
}

inline constexpr std::size_t kInputQueueLimit = std::size_t(16) << 20;
inline constexpr std::chrono::milliseconds kKillGrace{1000};

// Why a write was refused: the queue is full, or the session's input is closed (EPIPE once the
// program's output has ended; otherwise the errno the terminal gave).
struct InputError {
  bool queue_full = false;
  int code = 0;
  std::string message() const; // "write queue full", or the OS error text
};

class PtySession {
public:
  struct Started;

  // Opens a terminal of `size`, starts `command` on it as the leader of a new session and takes
  // the terminal's writer and reader. Errors: "Failed to open PTY: ", "Failed to spawn shell
  // '<program>': ", "Failed to get PTY writer: ", "Failed to get PTY reader: " + the cause.
  static std::expected<Started, TerminalError> start(const process::Command& command,
                                                     pty::Size size);

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Stops the session's thread (unless a kill is pending) and releases the terminal, which hangs
  // up what still runs on it.
  ~PtySession();

  pid_t pid() const { return child_.pid(); }
  const process::Child& child() const { return child_; }
  const std::string& program() const { return program_; }

  std::expected<void, InputError> write(std::string_view data);
  std::expected<void, int> resize(pty::Size size);

  // The terminal's output has ended (nothing holds its other side any more).
  void end_of_output();
  // For a reader that cannot read on (its consumer is full): when the program has ended while a
  // write waits on the terminal, the write is given up as at the end of output.
  void check_stalled_input();

  // SIGHUP to the program and to every process of its session. Error: the errno of signalling
  // the program itself (one that has already ended counts as signalled).
  std::expected<void, int> hang_up();
  // Releases the terminal and has the session's thread SIGKILL whatever is still in the session
  // kKillGrace later.
  void close_and_kill_later();

  // The file name of the shell that reads what is typed now: the nearest shell at or above the
  // terminal's foreground process (a fish started from bash, the fish waiting for its `sleep`),
  // else the program the session's leader runs (after an `exec` too), else the started program.
  std::string running_shell() const;

private:
  PtySession(std::string program, pty::Pty pty, process::Child child,
             std::shared_ptr<detail::SessionInput> input);
  void release_terminal();

  std::string program_;
  std::mutex pty_mu_; // the terminal's resize and release
  pty::Pty pty_;
  process::Child child_;
  std::shared_ptr<detail::SessionInput> input_;
};

struct PtySession::Started {
  std::shared_ptr<PtySession> session;
  pty::Reader reader; // the terminal's output, for the session's reader thread
};

} // namespace tarn::terminal
