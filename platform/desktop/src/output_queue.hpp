// The headless driver's standard output: one writer for answers and events, so a client that
// stops reading holds one thread (the writer's), never one per answer.
//
// Answers are always queued and never wait: their memory is the client's own requests. Event
// producers wait while kEventRoom bytes or more are queued; a waiting producer gives up when its
// stop is requested, and its event is dropped. When nothing is queued or being written, the
// caller of an answer or an event itself writes whatever the output takes without waiting, so
// neither a keystroke's echo nor a piece of a terminal's stream costs a hand-over between threads
// while the client keeps up; the rest goes to the writer thread. Lines are written whole and in
// the order they were handed over. Once a write fails (EPIPE: the client has gone) everything
// queued and every later line is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarn::desktop::detail {

class OutputQueue {
public:
  static constexpr std::size_t kEventRoom = std::size_t(4) << 20;

  // Starts the writer thread ("tarn-stdout") for `fd`, which stays the caller's. A pipe is
  // written through a non-blocking description of its own, so that no caller ever waits on it.
  explicit OutputQueue(int fd);
  // Lets the writer thread end after its current write; what is still queued is dropped.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues head + body + tail; never waits. The body is moved, never copied.
  void answer(std::string head, std::string body, std::string_view tail);
  // Queues head + payload + tail once fewer than kEventRoom bytes wait. False when the event was
  // dropped: `stop` was requested while it waited, or the output is broken.
  bool event(std::string_view head, std::string_view payload, std::string_view tail,
             const std::stop_token& stop);
  // Waits until every answer queued so far has been written, or the output is broken.
  void flush_answers();

  std::size_t queued_bytes() const; // handed over, not yet written
  bool broken() const;

  struct State;

private:
  using Parts = std::array<std::string_view, 3>;

  std::shared_ptr<State> state_;
};

} // namespace tarn::desktop::detail
