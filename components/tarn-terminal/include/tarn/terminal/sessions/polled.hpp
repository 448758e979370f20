// Polled terminal sessions: shells on pseudo-terminals whose output waits in a bounded channel
// (1000 chunks) until a query moves it into the session's bounded buffer (10000 entries). The
// `ProcessStore` owns the sessions and their receiving ends, each table behind its own lock (taken
// in that order; the receivers lock is only ever tried); one reader thread per session fills the
// channel and takes no lock. Input and the end of a session go through `PtySession`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/terminal/error.hpp"
#include "tarn/terminal/find.hpp"
#include "tarn/terminal/sessions/pty_session.hpp"

namespace tarn::terminal {

using TermHandle = std::uint32_t;

struct TermOutputLine {
  std::string text; // one read of the terminal's output (at most 8192 bytes), decoded
  bool is_stderr = false;
  std::uint64_t timestamp = 0; // milliseconds since 1970, 0 before it
};

inline constexpr std::size_t kTermMaxLines = 10000;
inline constexpr std::size_t kTermChannelItems = 1000;

struct TermLineBuffer {
  std::deque<TermOutputLine> lines;
  std::uint64_t dropped = 0; // discarded at the limit since the last read
  std::uint64_t output_lines_total = 0;

  void push(TermOutputLine entry);
  // Copies of the last min(size, limit or 100) entries, oldest first.
  std::vector<TermOutputLine> recent(std::optional<std::size_t> limit) const;
};

struct ShellInfo {
  std::string name;
  std::string path;
  bool is_default = false;
};

// The catalogue of installed shells the sessions choose from; never empty.
std::vector<ShellInfo> detect_shells();

struct TermStartedEvent {
  TermHandle handle = 0;
  std::string shell; // display name
  std::uint32_t pid = 0;
  std::string cwd;
};

struct TermSpawnOptions {
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::unordered_map<std::string, std::string>> env;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::string app_version; // TERM_PROGRAM_VERSION
};

struct TermReadResult {
  std::vector<TermOutputLine> lines;
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  bool is_alive = false;
};

struct TermInfo {
  TermHandle handle = 0;
  std::string shell;
  std::string cwd;
  std::uint32_t pid = 0;
  std::uint16_t cols = 0, rows = 0;
  bool is_alive = false;
  std::uint64_t output_lines_total = 0;
};

class TermChannel;

class ProcessStore {
public:
  using StartedSink = std::function<void(const TermStartedEvent&)>;
  explicit ProcessStore(StartedSink on_started);
  ~ProcessStore();
  ProcessStore(const ProcessStore&) = delete;
  ProcessStore& operator=(const ProcessStore&) = delete;

  // Starts the chosen catalogue shell and reports "term-started" before answering its handle.
  std::expected<TermHandle, TerminalError> spawn(const TermSpawnOptions& options);
  std::expected<TermReadResult, TerminalError> read(TermHandle h,
                                                    std::optional<std::size_t> max_lines);
  // Queues the bytes for the shell; "Failed to write: " + the cause when refused.
  std::expected<void, TerminalError> write(TermHandle h, std::string_view data);
  std::expected<void, TerminalError> resize(TermHandle h, std::uint16_t cols, std::uint16_t rows);
  std::expected<TermInfo, TerminalError> info(TermHandle h);
  std::vector<TermHandle> list();
  std::expected<bool, TerminalError> is_alive(TermHandle h);
  // Hangs up the shell's whole session and removes it; what ignores the hang-up is killed a
  // second later.
  std::expected<void, TerminalError> kill(TermHandle h);
  std::expected<void, TerminalError> clear_buffer(TermHandle h);
  // Types a change-directory line for the shell running in the session; the path is kept as the
  // session's cwd once the line is queued.
  std::expected<void, TerminalError> set_cwd(TermHandle h, std::string_view cwd);
  // Searches the session's buffered output (pending output is moved in first).
  std::expected<std::vector<FindMatch>, TerminalError>
  find_in_buffer(TermHandle h, std::string_view query, const FindOptions& options);

private:
  struct Session;
  template <class Fn> auto with_session(TermHandle h, Fn&& fn);
  void drain_term_output(Session& session);

  StartedSink on_started_;
  std::atomic<TermHandle> next_handle_{1};
  std::mutex sessions_mu_;
  std::unordered_map<TermHandle, std::unique_ptr<Session>> sessions_;
  std::mutex receivers_mu_;
  std::unordered_map<TermHandle, std::shared_ptr<TermChannel>> receivers_;
};

} // namespace tarn::terminal
