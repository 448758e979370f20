// Test harness: runs `tarn --headless` as a child with its own HOME and data folders, sends
// requests as JSON lines and waits for answers and events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {

struct Event {
  std::string name;
  json::Value payload;
};

struct DriverOptions {
  // HOME for the child; XDG_DATA_HOME is HOME/.local/share. Empty: a fresh temporary folder.
  std::filesystem::path home;
  std::vector<std::pair<std::string, std::string>> env; // extra or overriding variables
  std::vector<std::string> unset_env;                   // variables removed
  std::vector<std::string> args;                        // extra command-line arguments
  // A program (with its arguments) that runs the executable: it gets the executable's command
  // line as its last arguments and must end by exec'ing it (e.g. `unshare --mount sh -c ...`).
  std::vector<std::string> launcher;
};

// Where the built executable is (TARN_EXE at build time, or $TARN_BUILD_DIR/tarn).
std::filesystem::path tarn_executable();

class Driver {
public:
  explicit Driver(DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Sends a request and waits for its answer: the result value, or the error string.
  std::expected<json::Value, std::string> call(const std::string& cmd,
                                               const json::Value& args = json::Object{});
  // Sends a raw request line; gives the id it carries (for out-of-order tests).
  std::uint64_t send(const std::string& cmd, const json::Value& args = json::Object{});
  std::expected<json::Value, std::string> wait_answer(std::uint64_t id);
  // Sends a request whose "args" is the given JSON text as written (a key may repeat).
  std::expected<json::Value, std::string> call_text(const std::string& cmd,
                                                    const std::string& args_text);

  // Waits for the next event of that name (events already received count).
  std::optional<Event> wait_event(const std::string& name,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<Event> events(); // every event received so far, in order

  // Order in which answers arrived (ids).
  std::vector<std::uint64_t> answer_order();

  // Closes standard input and waits for the exit status.
  int close();
  // Waits up to `limit` for the core to end by itself (standard input stays open): its exit code,
  // 128 + n after signal n; nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  const std::filesystem::path& home() const { return home_; }
  int pid() const { return pid_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::string stderr_text();

private:
  void read_loop();
  void write_line(const std::string& line);

  std::optional<TempDir> own_home_;
  std::filesystem::path home_;
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path stderr_path_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::expected<json::Value, std::string>> answers_;
  std::vector<std::uint64_t> order_;
  std::vector<Event> events_;
  std::size_t events_seen_ = 0;
  bool eof_ = false;
  std::optional<int> status_;
};

} // namespace tarn::test
