// A program on a pseudo-terminal with its input queue, the session's own thread, and its end.
#include "tarn/terminal/sessions/pty_session.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "tarn/process/proc.hpp"
#include "tarn/terminal/sessions/session_kill.hpp"

namespace tarn::terminal {

using Clock = std::chrono::steady_clock;

std::string InputError::message() const {
  return queue_full ? std::string("write queue full") : process::os_error_text(code);
}

// What the session shares with its thread. The thread never holds the session itself, so
// dropping the session releases the terminal at once.
struct detail::SessionInput {
  SessionInput(pty::Writer w, process::Waiter l, SessionId s)
      : writer(std::move(w)), leader(std::move(l)), session(s) {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  std::size_t queued = 0;    // bytes in `chunks` and in the write under way
  std::optional<int> closed; // errno every later write fails with
  bool writing = false;      // a write to the terminal is under way
  bool stop = false;         // the session is gone
  std::optional<Clock::time_point> kill_at;
  bool thread_running = false;

  pty::Writer writer;
  process::Waiter leader;
  SessionId session;

  // Drops what waits; the write under way stays counted until it returns.
  void drop_pending() {
    for (const auto& c : chunks)
      queued -= c.size();
    chunks.clear();
  }
};

namespace {

bool start_named_thread(const char* name, std::function<void()> body) {
  try {
    std::thread t(std::move(body));
    pthread_setname_np(t.native_handle(), name);
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

using detail::SessionInput;

// The session's thread: writes queued input in order; once a kill is asked for, waits out the
// grace period and SIGKILLs what is left of the session. Ends when there is nothing more to do.
void run_input(const std::shared_ptr<SessionInput>& in) {
  std::unique_lock lock(in->mu);
  for (;;) {
    in->cv.wait(lock, [&] { return in->kill_at || in->stop || in->closed || !in->chunks.empty(); });
    if (in->kill_at) {
      const auto at = *in->kill_at;
      in->cv.wait_until(lock, at, [&] { return Clock::now() >= at; });
      lock.unlock();
      kill_session(in->session);
      (void)in->leader.kill(); // through its pidfd: the leader may already be gone
      lock.lock();
      break;
    }
    if (in->stop || in->closed)
      break;
    std::string chunk = std::move(in->chunks.front());
    in->chunks.pop_front();
    in->writing = true;
    lock.unlock();
    auto written = in->writer.write(chunk);
    lock.lock();
    in->writing = false;
    in->queued -= chunk.size();
    if (!written && !in->closed) {
      in->closed = written.error();
      in->drop_pending();
    }
  }
  in->thread_running = false;
}

// Starts the session's thread unless it runs. The caller holds `in->mu`.
bool ensure_thread(const std::shared_ptr<SessionInput>& in) {
  if (in->thread_running)
    return true;
  in->thread_running = start_named_thread("tarn-term-input", [in] { run_input(in); });
  return in->thread_running;
}

} // namespace

std::expected<PtySession::Started, TerminalError> PtySession::start(const process::Command& command,
                                                                    pty::Size size) {
  auto pty = pty::Pty::open(size);
  if (!pty)
    return std::unexpected(
        TerminalError("Failed to open PTY: " + process::os_error_text(pty.error())));
  auto child = pty->spawn(command);
  if (!child)
    return std::unexpected(TerminalError("Failed to spawn shell '" + command.program +
                                         "': " + child.error().message()));
  auto writer = pty->take_writer();
  if (!writer)
    return std::unexpected(
        TerminalError("Failed to get PTY writer: " + process::os_error_text(writer.error())));
  auto reader = pty->reader();
  if (!reader)
    return std::unexpected(
        TerminalError("Failed to get PTY reader: " + process::os_error_text(reader.error())));
  auto input = std::make_shared<SessionInput>(std::move(*writer), child->waiter(),
                                              session_led_by(child->pid()));
  std::shared_ptr<PtySession> session(
      new PtySession(command.program, std::move(*pty), std::move(*child), input));
  {
    std::lock_guard lock(input->mu);
    if (!ensure_thread(input)) {
      (void)session->child_.kill();
      return std::unexpected(TerminalError("Failed to spawn shell '" + command.program +
                                           "': " + process::os_error_text(EAGAIN)));
    }
  }
  return Started{std::move(session), std::move(*reader)};
}

PtySession::PtySession(std::string program, pty::Pty pty, process::Child child,
                       std::shared_ptr<SessionInput> input)
    : program_(std::move(program)), pty_(std::move(pty)), child_(std::move(child)),
      input_(std::move(input)) {}

PtySession::~PtySession() {
  {
    std::lock_guard lock(input_->mu);
    input_->stop = true;
    input_->drop_pending();
    input_->cv.notify_all();
  }
  release_terminal(); // wakes a write under way
}

void PtySession::release_terminal() {
  std::lock_guard lock(pty_mu_);
  pty_.release();
}

std::expected<void, InputError> PtySession::write(std::string_view data) {
  std::lock_guard lock(input_->mu);
  if (input_->closed)
    return std::unexpected(InputError{.code = *input_->closed});
  if (data.size() > kInputQueueLimit - input_->queued)
    return std::unexpected(InputError{.queue_full = true});
  if (data.empty())
    return {};
  // Nothing queued and no write under way: write what fits now, from this thread, so a keystroke
  // does not wait for the session's thread to wake. The rest, or a failure, goes the queued way.
  if (input_->chunks.empty() && !input_->writing) {
    if (auto n = input_->writer.try_write(data); n)
      data.remove_prefix(*n);
    if (data.empty())
      return {};
  }
  input_->chunks.emplace_back(data);
  input_->queued += data.size();
  input_->cv.notify_all();
  return {};
}

std::expected<void, int> PtySession::resize(pty::Size size) {
  std::lock_guard lock(pty_mu_);
  return pty_.resize(size);
}

void PtySession::end_of_output() {
  bool write_waits;
  {
    std::lock_guard lock(input_->mu);
    if (!input_->closed)
      input_->closed = EPIPE;
    input_->drop_pending();
    write_waits = input_->writing;
    input_->cv.notify_all();
  }
  // Nothing can read the terminal any more, so a write waiting for room would wait for ever;
  // releasing the terminal is the one way to wake it.
  if (write_waits)
    release_terminal();
}

void PtySession::check_stalled_input() {
  {
    std::lock_guard lock(input_->mu);
    if (!input_->writing)
      return;
  }
  if (child_.try_wait())
    end_of_output();
}

std::expected<void, int> PtySession::hang_up() {
  auto r = child_.waiter().signal(SIGHUP);
  signal_session(input_->session, SIGHUP);
  return r;
}

void PtySession::close_and_kill_later() {
  {
    std::lock_guard lock(input_->mu);
    if (!input_->closed)
      input_->closed = EIO;
    input_->drop_pending();
    input_->kill_at = Clock::now() + kKillGrace;
    if (!ensure_thread(input_)) {
      // No thread to wait with: kill now rather than never.
      kill_session(input_->session);
      (void)child_.kill();
    }
    input_->cv.notify_all();
  }
  release_terminal();
}

namespace {

// The file name of the program `pid` runs; empty when it cannot be read.
std::string exe_name(pid_t pid) {
  std::error_code ec;
  std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec)
    return {};
  constexpr std::string_view kDeleted = " (deleted)"; // the program's file was replaced
  if (exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe).filename().string();
}

bool is_shell(std::string_view name) {
  if (name.ends_with(".exe"))
    name.remove_suffix(4);
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "ash", "yash",
                                 "busybox", "pwsh", "powershell"})
    if (name == shell)
      return true;
  return false;
}

} // namespace

std::string PtySession::running_shell() const {
  const pid_t leader = child_.pid();
  const auto links = process::read_proc_stat(leader);
  pid_t pid = links && links->tpgid > 0 ? links->tpgid : leader;
  // Up from the foreground process to the leader; the bound only guards against a cycle of
  // recycled pids.
  for (int step = 0; step < 64 && pid > 1; ++step) {
    if (auto name = exe_name(pid); is_shell(name))
      return name;
    if (pid == leader)
      break;
    const auto up = process::read_proc_stat(pid);
    if (!up)
      break;
    pid = up->ppid;
  }
  if (auto name = exe_name(leader); !name.empty())
    return name;
  // The leader is gone: the started program, links resolved.
  std::error_code ec;
  auto real = std::filesystem::canonical(program_, ec);
  return std::filesystem::path(ec ? program_ : real.string()).filename().string();
}

} // namespace tarn::terminal
