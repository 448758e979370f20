// The local model module: its state object, and the rate limiter that turns an index build's
// progress reports into "tarn://semantic-progress" events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tarn::app::commands {

// The module's state object: set while a provisioning call downloads the model artifact.
struct LlmState {
  std::atomic<bool> provisioning{false};
};

// Forwards progress reports at most once per 200 ms. Each report either leaves through `emit` or
// is dropped; the emit runs under the forwarder's lock, so forwarded reports keep their order.
// The clock is the monotonic one unless a test injects its own.
class IndexProgressForwarder {
public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;
  using Emit = std::function<void(const std::string& phase, std::uint32_t done,
                                  std::uint32_t total)>;

  static constexpr std::chrono::milliseconds kInterval{200};

  // `last` is the instant of the last forwarded report. A build passes one second before its
  // start (see `for_build`), so its first report always goes out.
  IndexProgressForwarder(Emit emit, Instant last, Clock clock = &std::chrono::steady_clock::now)
      : emit_(std::move(emit)), clock_(std::move(clock)), last_(last) {}

  // A forwarder for a build that starts now.
  static IndexProgressForwarder for_build(Emit emit,
                                          Clock clock = &std::chrono::steady_clock::now) {
    auto now = clock();
    return IndexProgressForwarder(std::move(emit), now - std::chrono::seconds(1),
                                  std::move(clock));
  }

  IndexProgressForwarder(IndexProgressForwarder&& o) noexcept
      : emit_(std::move(o.emit_)), clock_(std::move(o.clock_)), last_(o.last_) {}

  // Forwards the report when 200 ms or more have passed since the last forwarded one.
  void forward_index_progress(const std::string& phase, std::uint32_t done, std::uint32_t total);
  void operator()(const std::string& phase, std::uint32_t done, std::uint32_t total) {
    forward_index_progress(phase, done, total);
  }

private:
  Emit emit_;
  Clock clock_;
  std::mutex mutex_;
  Instant last_;
};

// Whole milliseconds from `last` to `now`; 0 when the clock reads earlier than `last`.
std::uint64_t elapsed_ms(IndexProgressForwarder::Instant last, IndexProgressForwarder::Instant now);

} // namespace tarn::app::commands
