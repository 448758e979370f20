// The DevTools protocol connection: the pipe of a browser started with --remote-debugging-pipe
// (JSON messages separated by NUL bytes: ours on the browser's descriptor 3, its own on 4),
// commands answered by id, and the events that matter to the agent filed as short lines in a
// bounded queue. Nothing reads in the background: messages are read only inside `call`,
// `pump_events` and `next_frame`.
//
// Every target the browser attaches is guarded before it runs: its session gets Fetch.enable for
// file: URLs, and only once that is answered Runtime.runIfWaitingForDebugger (see `guard_targets`).
//
// The connection lives on one executor: a strand of the shared runtime, where every wait is an
// awaited "next message or deadline" that holds no thread, or a private I/O context that the
// blocking forms run on the calling thread (tests, benchmarks, callers off the runtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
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
#include "tarn/unique_fd.hpp"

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

  // Over a browser's pipe: `to_browser` writes what the browser reads on its descriptor 3,
  // `from_browser` reads what it writes on 4. On a private I/O context, or on `executor`, which
  // must run one handler at a time (a strand); every operation is then awaited there.
  static CdpConnection over_pipe(UniqueFd to_browser, UniqueFd from_browser);
  static CdpConnection over_pipe(boost::asio::any_io_executor executor, UniqueFd to_browser,
                                 UniqueFd from_browser);

  // The launch's greeting: Browser.getVersion with id 0 (outside `next_id`) and its answer before
  // `deadline`. `ended` when the pipe ends first, or `end_fd` (the browser's exit descriptor)
  // polls readable first, or the pipe fails.
  enum class Greeting { answered, ended, timeout };
  boost::asio::awaitable<Greeting> async_greet(Clock::time_point deadline, int end_fd);

  // Sends {"id","method","params"[,"sessionId"]} and waits for the answer with that id.
  boost::asio::awaitable<Result<json::Value>>
  async_call(std::string method, json::Value params, std::optional<std::string> session_id = {});
  Result<json::Value> call(std::string_view method, json::Value params,
                           const std::optional<std::string>& session_id = std::nullopt);

  // Files the events that arrive within `duration`; ends early when the stream stops. Gives the
  // number of lines queued.
  boost::asio::awaitable<std::size_t> async_pump_events(std::chrono::milliseconds duration);
  void pump_events(std::chrono::milliseconds duration);

  // Files one incoming event: a request held by the Fetch domain is answered and a newly
  // attached target is guarded (see guard_targets), then the event goes to handle_cdp_message.
  // Every wait of the connection files its events this way.
  boost::asio::awaitable<void> async_file_event(const json::Value& message);
  // Files a message with an "id" that no call waits for: the answer to a guard's Fetch.enable lets
  // its target run; any other (a late answer) is dropped.
  boost::asio::awaitable<void> async_file_answer(const json::Value& message);

  std::vector<std::string> take_events();
  std::size_t event_count() const { return events.size(); }

  // One incoming message, or why there is none before the deadline. A read still pending at the
  // deadline stays pending and delivers its bytes to the next wait: nothing is lost. With
  // `end_fd`, the wait also ends (`ended`) once that descriptor polls readable.
  struct Frame {
    enum class Kind { text, ended, error, timeout };
    Kind kind;
    std::string data; // the message, or the error text
  };
  boost::asio::awaitable<Frame> async_next_frame(Clock::time_point deadline, int end_fd = -1);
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

  // The file guard of every attached target: each Target.attachedToTarget that a wait reads gets
  // Fetch.enable (file: URLs) on its session, and Runtime.runIfWaitingForDebugger once that is
  // answered; a target whose Fetch.enable fails stays paused. Requests the Fetch domain holds
  // ("Fetch.requestPaused" of an attached session) are answered by whichever wait reads them:
  // fulfilled with the file `serve` (set by guard_targets) gives for the URL, continued for a
  // folder (the browser lists it itself), otherwise failed as access denied. The page thus shows
  // the bytes the core read itself, from the file it checked, never what the browser would find at
  // the path later. Answers are sent without waiting for their replies.
  struct ServedFile {
    std::string body;
    std::string content_type; // empty: none is sent
    bool folder = false;      // a folder inside the root: the request goes on to the browser
  };
  using FileServer = std::function<std::optional<ServedFile>(std::string_view url)>;
  void guard_targets(FileServer serve);
  // The session of an attached target: nothing before its Target.attachedToTarget was read, ""
  // when that event named no session.
  std::optional<std::string> session_of(std::string_view target_id) const;

private:
  boost::asio::io_context* private_context() const;
  // Sends a command whose answer nobody waits for (it is read later and dropped, or acted on by
  // async_file_answer); gives its id.
  boost::asio::awaitable<std::uint64_t>
  async_send_unanswered(std::string method, json::Value params, std::string session_id);
  struct Impl;
  std::shared_ptr<Impl> impl_;

  // The guard of attached targets.
  std::optional<FileServer> serve_;
  std::map<std::string, std::string, std::less<>> session_of_target_;
  std::map<std::string, std::string, std::less<>> target_of_session_;
  std::map<std::uint64_t, std::string> fetch_enables_; // id of a Fetch.enable -> its session
};

// Classifies one incoming message and appends at most one line to `conn.events`.
void handle_cdp_message(CdpConnection& conn, const json::Value& message);

} // namespace tarn::browser
