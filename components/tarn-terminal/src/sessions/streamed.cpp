// Streamed terminal sessions: start, the reader thread with its exit report, and the commands'
// operations.
#include "tarn/terminal/sessions/streamed.hpp"

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "tarn/ascii.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/terminal/shells.hpp"
#include "tarn/utf8.hpp"

namespace tarn::terminal {
namespace {

std::string not_found(std::uint32_t id) {
  return "Terminal " + std::to_string(id) + " not found";
}

std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// How long the reader waits, after the output has ended, for the shell's exit status.
constexpr auto kExitStatusWait = std::chrono::seconds(2);

} // namespace

TerminalStore::TerminalStore(TerminalEvents events) : events_(std::move(events)) {}

void TerminalStore::terminal_reader_loop(pty::Reader reader, process::Waiter waiter,
                                         std::weak_ptr<PtySession> session, std::stop_token stop,
                                         std::uint32_t id) {
  std::vector<char> buf(8192);
  std::string text; // reused: one chunk at a time
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n || *n == 0)
      break;
    // Each chunk is decoded on its own: a character split across reads gives two U+FFFD.
    if (events_.data) {
      text.clear();
      append_utf8_lossy(text, std::string_view(buf.data(), *n));
      events_.data(id, text, stop);
    }
  }
  // From here on a write fails at once, and one waiting on the terminal is given up.
  if (auto s = session.lock())
    s->end_of_output();
  // A shell that has just exited may not have been reaped at the end of its output; wait a
  // little (outside the lock) so its status is not mistaken for "still running".
  const auto status = waiter.wait_for(kExitStatusWait);
  int exit_code = 0;
  std::shared_ptr<PtySession> removed;
  {
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      exit_code = status && !status->success() ? 1 : 0;
      removed = std::move(it->second.session);
      sessions_.erase(it);
    }
  }
  removed.reset(); // releases the terminal outside the lock
  if (events_.exit)
    events_.exit(id, exit_code);
}

std::expected<std::uint32_t, TerminalError>
TerminalStore::spawn_terminal(const TerminalSpawnOptions& options) {
  std::string shell = options.shell ? *options.shell : default_shell_path();
  if (tarn::ascii_iequal(file_name(shell), "bash.exe") && !is_git_bash_path(shell))
    if (auto git = find_git_bash())
      shell = *git;

  process::Command cmd{.program = shell};
  if (options.args) {
    cmd.args = *options.args;
  } else {
    const std::string name = file_name(shell);
    if (name == "sh" || name == "zsh" || name == "bash" || name == "fish")
      cmd.args = {"-l"};
  }
  cmd.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "TARN"}};
  auto copy = [&](const char* name) {
    auto v = env_text(name);
    if (v)
      cmd.env.emplace_back(name, *v);
    return v;
  };
  const auto home = copy("HOME");
  if (auto profile = copy("USERPROFILE"); profile && !home)
    cmd.env.emplace_back("HOME", *profile);
  for (const char* name : {"USERNAME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH",
                           "COMSPEC", "SystemRoot", "PATH", "LANG"})
    copy(name);
  if (options.env)
    for (const auto& [k, v] : *options.env)
      cmd.env.emplace_back(k, v);
  std::error_code ec;
  // A folder holding a NUL goes to the spawn, which refuses it: checked cut short, it would
  // quietly start the shell somewhere else.
  if (options.cwd && !options.cwd->empty() &&
      (holds_nul(*options.cwd) || std::filesystem::is_directory(*options.cwd, ec)))
    cmd.cwd = *options.cwd;
  else
    cmd.cwd = home_dir();

  auto started = PtySession::start(cmd, {options.rows.value_or(24), options.cols.value_or(80)});
  if (!started)
    return std::unexpected(started.error());

  std::uint32_t id;
  {
    std::lock_guard lock(next_id_mu_);
    id = next_id_++;
  }
  std::shared_ptr<PtySession> session = started->session;
  std::stop_source stop;
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.emplace(id, Entry{session, stop});
  }
  try {
    std::thread t(&TerminalStore::terminal_reader_loop, shared_from_this(),
                  std::move(started->reader), session->child().waiter(),
                  std::weak_ptr<PtySession>(session), stop.get_token(), id);
    pthread_setname_np(t.native_handle(), "tarn-terminal");
    t.detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(sessions_mu_);
      sessions_.erase(id);
    }
    (void)session->hang_up();
    session->close_and_kill_later();
    return std::unexpected(TerminalError("Failed to spawn shell '" + shell +
                                         "': " + process::os_error_text(e.code().value())));
  }
  return id;
}

std::expected<void, TerminalError> TerminalStore::write(std::uint32_t id, std::string_view data) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return std::unexpected(TerminalError(not_found(id)));
  if (auto r = it->second.session->write(data); !r)
    return std::unexpected(TerminalError("Failed to write to terminal " + std::to_string(id) +
                                         ": " + r.error().message()));
  return {};
}

std::expected<void, TerminalError>
TerminalStore::resize_terminal(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return std::unexpected(TerminalError(not_found(id)));
  if (auto r = it->second.session->resize({rows, cols}); !r)
    return std::unexpected(TerminalError("Failed to resize terminal " + std::to_string(id) + ": " +
                                         process::os_error_text(r.error())));
  return {};
}

std::expected<void, TerminalError> TerminalStore::kill(std::uint32_t id) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
      return std::unexpected(TerminalError(not_found(id)));
    session = std::move(it->second.session);
    it->second.stop.request_stop(); // output still waiting for the consumer is dropped
    sessions_.erase(it);
  }
  // The hang-up reaches the shell and its background jobs now; a failure still ends the session.
  auto hung_up = session->hang_up();
  session->close_and_kill_later();
  if (!hung_up)
    return std::unexpected(TerminalError("Failed to kill terminal " + std::to_string(id) + ": " +
                                         process::os_error_text(hung_up.error())));
  return {};
}

std::expected<std::uint32_t, TerminalError> TerminalStore::get_pid(std::uint32_t id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return std::unexpected(TerminalError(not_found(id)));
  return static_cast<std::uint32_t>(it->second.session->pid());
}

} // namespace tarn::terminal
