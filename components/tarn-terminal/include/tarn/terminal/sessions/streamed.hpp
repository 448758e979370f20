// Streamed terminal sessions: shells on pseudo-terminals whose output is pushed as it arrives.
// One reader thread per session reports each read as data and the end of the output with one
// exit report, after which the session leaves the store. Nothing is buffered here. Input and the
// end of a session go through `PtySession`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/terminal/error.hpp"
#include "tarn/terminal/sessions/pty_session.hpp"

namespace tarn::terminal {

struct TerminalEvents {
  // One chunk of output (one read, decoded on its own). Called from the session's reader, which
  // may wait in it for a slow consumer; `stop` is requested when the session is killed, and the
  // chunk may then be dropped.
  std::function<void(std::uint32_t id, std::string_view data, const std::stop_token& stop)> data;
  // The end of the session's output: 0 when the shell ended well, still ran or was killed, 1 when
  // it ended otherwise. Sent once per session, after it has left the store.
  std::function<void(std::uint32_t id, int exit_code)> exit;
};

struct TerminalSpawnOptions {
  std::optional<std::string> shell; // default: default_shell_path()
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::unordered_map<std::string, std::string>> env;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

class TerminalStore : public std::enable_shared_from_this<TerminalStore> {
public:
  explicit TerminalStore(TerminalEvents events);
  TerminalStore(const TerminalStore&) = delete;
  TerminalStore& operator=(const TerminalStore&) = delete;

  std::expected<std::uint32_t, TerminalError> spawn_terminal(const TerminalSpawnOptions& options);
  // Queues the bytes for the shell; "Failed to write to terminal N: " + the cause when refused.
  std::expected<void, TerminalError> write(std::uint32_t id, std::string_view data);
  std::expected<void, TerminalError> resize_terminal(std::uint32_t id, std::uint16_t cols,
                                                     std::uint16_t rows);
  // Removes the session and hangs up its whole session; what ignores the hang-up is killed a
  // second later. The reader then reports the exit with code 0.
  std::expected<void, TerminalError> kill(std::uint32_t id);
  std::expected<std::uint32_t, TerminalError> get_pid(std::uint32_t id);

private:
  struct Entry {
    std::shared_ptr<PtySession> session;
    std::stop_source stop; // the reader's: requested by kill()
  };

  void terminal_reader_loop(pty::Reader reader, process::Waiter waiter,
                            std::weak_ptr<PtySession> session, std::stop_token stop,
                            std::uint32_t id);

  TerminalEvents events_;
  std::mutex sessions_mu_;
  std::unordered_map<std::uint32_t, Entry> sessions_;
  std::mutex next_id_mu_;
  std::uint32_t next_id_ = 1;
};

} // namespace tarn::terminal
