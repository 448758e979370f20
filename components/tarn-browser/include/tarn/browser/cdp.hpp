// The DevTools protocol connection: one WebSocket to the browser, commands answered by id, and
// the events that matter to the agent filed as short lines in a bounded queue. Nothing reads in
// the background: frames are read only inside `call`, `pump_events` and `next_frame`.
//
// The connection lives on one executor: a strand of the shared runtime, where every wait is an
// awaited "next frame or deadline" that holds no thread, or a private I/O context that the
// blocking forms run on the calling thread (tests, benchmarks, callers off the runtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility> // before awaitable.hpp, which uses std::exchange without it
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tarn/browser/error.hpp"
#include "tarn/json/value.hpp"

namespace tarn::browser {

inline constexpr std::size_t kMaxEventLines = 200;

// The first n scalar values of `text`, and "…" when it was longer.
std::string truncate_chars(std::string_view text, std::size_t n);

// The text of a console call's argument list.
std::string console_args_text(const json::Value& args);

class CdpConnection {
public:
  using Clock = std::chrono::steady_clock;

  // An unconnected connection (every read ends at once); useful for classifying messages.
  CdpConnection();
  CdpConnection(CdpConnection&&) noexcept;
  CdpConnection& operator=(CdpConnection&&) noexcept;
  ~CdpConnection();

  // Opens ws://host:port/path with the client handshake, within `timeout`, on a private I/O
  // context.
  static Result<CdpConnection>
  connect(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The same on `executor`, which must run one handler at a time (a strand); every operation of
  // the connection is then awaited on it.
  static boost::asio::awaitable<Result<CdpConnection>>
  async_connect(boost::asio::any_io_executor executor, std::string url,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Sends {"id","method","params"[,"sessionId"]} and waits for the answer with that id.
  boost::asio::awaitable<Result<json::Value>>
  async_call(std::string method, json::Value params, std::optional<std::string> session_id = {});
  Result<json::Value> call(std::string_view method, json::Value params,
                           const std::optional<std::string>& session_id = std::nullopt);

  // Files the events that arrive within `duration`; ends early when the stream stops. Gives the
  // number of lines queued.
  boost::asio::awaitable<std::size_t> async_pump_events(std::chrono::milliseconds duration);
  void pump_events(std::chrono::milliseconds duration);

  // Files one incoming event: a request held by the request guard is answered first, then the
  // event goes to handle_cdp_message. Every wait of the connection files its events this way.
  boost::asio::awaitable<void> async_file_event(const json::Value& message);

  std::vector<std::string> take_events();
  std::size_t event_count() const { return events.size(); }

  // One incoming frame, or why there is none before the deadline. A read still pending at the
  // deadline stays pending and delivers its frame to the next wait: nothing is lost.
  struct Frame {
    enum class Kind { text, other, ended, error, timeout };
    Kind kind;
    std::string data; // the text frame, or the error text
  };
  boost::asio::awaitable<Frame> async_next_frame(Clock::time_point deadline);
  Frame next_frame(Clock::time_point deadline);

  // The executor the connection's operations run on (none before connecting).
  std::optional<boost::asio::any_io_executor> executor() const;

  // Runs an operation of this connection to its end and gives its value, blocking the caller:
  // on the private context it runs that context on the calling thread, on the runtime it waits.
  template <class T> T wait(boost::asio::awaitable<T> op) const {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(*executor(), std::move(op), [&done](std::exception_ptr e, T v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(v));
    });
    if (boost::asio::io_context* own = private_context()) {
      own->restart();
      while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (own->run_one() == 0)
          break;
    }
    return result.get();
  }

  std::deque<std::string> events;
  std::chrono::milliseconds call_timeout{std::chrono::seconds(15)};
  std::uint64_t next_id = 0;

  // Requests the browser holds for the Fetch domain ("Fetch.requestPaused" of the page session)
  // are answered by whichever wait reads them: fulfilled with the file `serve` gives for the URL,
  // otherwise failed as access denied. The page thus shows the bytes the core read itself, from
  // the file it checked, never what the browser would find at the path later. The answer is sent
  // without waiting for its reply.
  struct ServedFile {
    std::string body;
    std::string content_type; // empty: none is sent
  };
  using FileServer = std::function<std::optional<ServedFile>(std::string_view url)>;
  struct RequestGuard {
    std::string session_id;
    FileServer serve;
  };
  std::optional<RequestGuard> request_guard;

private:
  boost::asio::io_context* private_context() const;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Classifies one incoming message and appends at most one line to `conn.events`.
void handle_cdp_message(CdpConnection& conn, const json::Value& message);

} // namespace tarn::browser
