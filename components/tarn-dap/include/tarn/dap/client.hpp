// One debug adapter run as a child process and spoken to in the Debug Adapter Protocol.
//
// A reader on the shared I/O context reads every message the adapter writes: responses complete
// the request waiting for them, events go to the event callback, requests from the adapter and
// messages outside the known name sets are skipped. The reader ends at the end of the adapter's
// output or when the adapter process exits, whichever comes first (a debuggee the adapter started
// may hold the output open long after): what the adapter wrote before its exit is still read.
// When the reader ends, every waiting request and every later one fails with "response channel
// closed". Writes are serialised by a writer lock, one frame at a time, and each has a time
// limit (kWriteBound, or a start step's own limit for its write and answer together), so an
// adapter that stops reading never holds a thread or a stop for good. The adapter runs in its
// own process group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarn/dap/capabilities.hpp"
#include "tarn/dap/message.hpp"
#include "tarn/dap/records.hpp"
#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::dap {

using EventHandler = std::function<void(DapEvent)>;
using Clock = std::chrono::steady_clock;

template <class T> using DapResult = std::expected<T, std::string>;

inline constexpr std::string_view kChannelClosed = "response channel closed";
inline constexpr auto kWriteBound = std::chrono::seconds(30);

class DapClient {
public:
  // Takes the adapter's standard input and output; starts nothing.
  DapClient(process::Child child, UniqueFd in, UniqueFd out);
  ~DapClient();
  DapClient(const DapClient&) = delete;
  DapClient& operator=(const DapClient&) = delete;

  // Starts the reader on `ex`.
  void start_reader(const boost::asio::any_io_executor& ex);
  void abort_reader();

  // Sends one request and waits for its response (until `deadline`, when given, for the write and
  // the answer together: then the text is "debug adapter did not answer {command} within 30 s";
  // without one the write fails after kWriteBound with "write timed out"). A response with
  // "success" false fails with "DAP request failed: {message}".
  DapResult<DapResponse> send_request(DapCommand command, json::Value arguments,
                                      std::optional<Clock::time_point> deadline = std::nullopt);

  // The waiting half of a request already sent.
  class Pending;
  DapResult<std::shared_ptr<Pending>>
  post_request(DapCommand command, json::Value arguments,
               std::optional<Clock::time_point> deadline = std::nullopt);
  DapResult<DapResponse> await(const std::shared_ptr<Pending>& pending, DapCommand command,
                               std::optional<Clock::time_point> deadline);
  // Whether the response has come (without waiting).
  bool ready(const std::shared_ptr<Pending>& pending) const;
  // Waits until the "initialized" event has arrived, `pending` is answered, the reader ended or
  // `deadline` passed; true unless the deadline passed first.
  bool wait_initialized_or(const std::shared_ptr<Pending>& pending, Clock::time_point deadline);

  void set_event_handler(EventHandler handler);
  Capabilities capabilities() const;
  void set_capabilities(Capabilities c);

  // Kills the adapter's process group and reaps it.
  void kill();
  const process::Waiter& waiter() const { return child_.waiter(); }

  // Typed operations.
  DapResult<std::vector<Breakpoint>> set_breakpoints(const std::string& path,
                                                     std::vector<SourceBreakpoint> list);
  DapResult<void> continue_thread(std::int64_t thread_id);
  DapResult<void> next(std::int64_t thread_id);
  DapResult<void> step_in(std::int64_t thread_id);
  DapResult<void> step_out(std::int64_t thread_id);
  DapResult<void> pause(std::int64_t thread_id);
  DapResult<std::vector<StackFrame>> stack_trace(std::int64_t thread_id);
  DapResult<std::vector<Scope>> scopes(std::int64_t frame_id);
  DapResult<std::vector<Variable>> variables(std::int64_t variables_reference);
  DapResult<std::string> evaluate(const std::string& expression, std::optional<std::int64_t> frame);
  DapResult<std::vector<Thread>> threads();

  struct Shared;

private:
  process::Child child_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::int64_t> next_seq_{1};
  mutable std::mutex caps_mutex_;
  Capabilities capabilities_;
};

} // namespace tarn::dap
