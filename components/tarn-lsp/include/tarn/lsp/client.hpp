// One language server run as a child process and spoken to in JSON-RPC over its standard streams.
//
// The client has no reader of its own: the server's output is read only by a request waiting for
// its response, under the client's lock, and notifications read on the way go to the handler.
// While a frame is written the client keeps draining the server's output into its decoder, so a
// server that blocks on its own writes cannot deadlock the exchange. The server's end is its
// process's exit: once it has ended, what it wrote before is still read, and then its output
// counts as ended even if a process it left running keeps the pipe open, so waiting and later
// requests fail at once (later ones with "unexpected EOF while reading headers", whatever ended
// the output). Every write has kWriteBound. The server runs in its own process group, which is
// killed when the last handle of the client goes.
//
// Stopping (LspClient::stop): with no other handle, "shutdown" and "exit" within kStopBound. While
// requests in flight still hold the client there is no exchange: they keep their answers, and the
// group is killed when the last of them lets go or kStopBound after the stop, whichever comes
// first; a request still waiting then fails as for a server that has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarn/json/value.hpp"
#include "tarn/lsp/framing.hpp"
#include "tarn/lsp/jsonrpc.hpp"
#include "tarn/process/process.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::lsp {

// A failure: the message shown to the user, and the cause kept for logs.
struct LspError {
  std::string text;
  std::string cause;
  bool timed_out = false; // a bounded wait ran out
  const std::string& message() const { return text; }
};

template <class T> using LspResult = std::expected<T, LspError>;

using NotificationHandler = std::function<void(std::string method, json::Value params)>;
using Clock = std::chrono::steady_clock;

inline constexpr auto kInitializeBound = std::chrono::seconds(60);
inline constexpr auto kStopBound = std::chrono::seconds(5);
inline constexpr auto kWriteBound = std::chrono::seconds(30);

// The server's initialize capabilities in the LSP 3.17 ServerCapabilities shape: its members in
// declared order, each absent one as null; members it does not declare are dropped.
LspResult<std::string> standard_capabilities(const json::Value& capabilities);

// RFC 3986 URI-reference syntax; the error names the position.
std::expected<void, std::string> check_uri_reference(const std::string& text);

class LspClient {
public:
  static LspResult<std::shared_ptr<LspClient>> start(const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     const std::string& root_uri);
  ~LspClient();
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  // The response's result (null when it has none); "LSP error {code}: {message}" for an error.
  LspResult<json::Value> send_request(const std::string& method, std::optional<json::Value> params,
                                      std::optional<Clock::time_point> deadline = std::nullopt);
  LspResult<void> send_notification(const std::string& method, std::optional<json::Value> params);
  // "shutdown", "exit", then the wait for the process, all within kStopBound; a server still
  // running then is killed with its group and reaped. While a request holds the transport there
  // is no exchange: the server is killed at once and the request fails as for a server that has
  // ended. The client is finished afterwards.
  LspResult<void> shutdown();
  // The stop of a server whose handle `client` has been taken out of every table. When it is the
  // last handle, shutdown(). Otherwise requests in flight hold the others: nothing is exchanged
  // and the call returns at once; the server's group is killed when the last handle goes, or on
  // `ex` kStopBound from now while one is still held.
  static LspResult<void> stop(std::shared_ptr<LspClient> client,
                              const boost::asio::any_io_executor& ex);

  void set_notification_handler(NotificationHandler handler);
  // The standard-shape capabilities text of the initialize answer.
  const std::string& capabilities_json() const { return capabilities_json_; }
  pid_t pid() const { return child_.pid(); }

private:
  explicit LspClient(process::Child child, UniqueFd in, UniqueFd out)
      : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)),
        decoder_(framing::HeaderRule::any_case) {}

  // Writes a request and reads until its response; the caller holds the transport.
  LspResult<json::Value> exchange(const std::string& method, std::optional<json::Value> params,
                                  std::optional<Clock::time_point> deadline);
  // Writes within kWriteBound (and before `deadline`, which fails as timed out).
  LspResult<void> write_frame(const std::string& bytes, std::optional<Clock::time_point> deadline);
  LspResult<JsonRpcMessage> read_message(std::optional<Clock::time_point> deadline);
  // Reads what the server has written so far (waiting up to `wait_ms`); false at end of output.
  LspResult<bool> pull(int wait_ms);
  void kill_and_reap();

  process::Child child_;
  process::PeerInput in_; // non-blocking
  UniqueFd out_;
  std::timed_mutex lock_; // the transport: writer, reader and decoder together
  framing::FrameDecoder decoder_;
  bool output_ended_ = false;
  bool end_told_ = false; // a request has been told how the output ended
  std::atomic<std::uint64_t> next_request_id_{1};
  std::mutex handler_mutex_;
  NotificationHandler handler_;
  std::string capabilities_json_;
};

} // namespace tarn::lsp
