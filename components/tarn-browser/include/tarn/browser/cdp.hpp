// The DevTools protocol connection: one WebSocket to the browser, commands answered by id, and
// the events that matter to the agent filed as short lines in a bounded queue. Nothing reads in
// the background: frames are read only inside `call`, `pump_events` and `next_frame`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Opens ws://host:port/path with the client handshake, within `timeout`.
  static Result<CdpConnection>
  connect(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Sends {"id","method","params"[,"sessionId"]} and waits for the answer with that id.
  Result<json::Value> call(std::string_view method, json::Value params,
                           const std::optional<std::string>& session_id = std::nullopt);

  // Files the events that arrive within `duration`; ends early when the stream stops.
  void pump_events(std::chrono::milliseconds duration);

  std::vector<std::string> take_events();
  std::size_t event_count() const { return events.size(); }

  // One incoming frame, or why there is none before the deadline.
  struct Frame {
    enum class Kind { text, other, ended, error, timeout };
    Kind kind;
    std::string data; // the text frame, or the error text
  };
  Frame next_frame(Clock::time_point deadline);

  std::deque<std::string> events;
  std::chrono::milliseconds call_timeout{std::chrono::seconds(15)};
  std::uint64_t next_id = 0;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Classifies one incoming message and appends at most one line to `conn.events`.
void handle_cdp_message(CdpConnection& conn, const json::Value& message);

} // namespace tarn::browser
