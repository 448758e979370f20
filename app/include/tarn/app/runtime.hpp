// The shared asynchronous runtime (one multi-threaded io_context for sessions and timers) and a
// separate pool for blocking work, where asynchronous commands run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace tarn::app {

// Threads for work that blocks (children, network, disk). A task never waits for a thread held
// by another: when none is idle a new one starts, so any number of long runs (clones, fetches)
// leave short ones free to start at once. Threads idle for `keep_alive` end, down to `base`.
class BlockingPool {
public:
  explicit BlockingPool(std::size_t base = 8,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool(); // lets running tasks finish, drops queued ones, waits for every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> fn);
  std::size_t threads() const;

private:
  void work();

  const std::size_t base_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable wake_, gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0, idle_ = 0, starting_ = 0;
  bool stopping_ = false;
};

class Runtime {
public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Runs `fn` on the blocking pool; nothing waits for it.
  void spawn_blocking(std::function<void()> fn);

private:
  boost::asio::io_context io_;
  struct Workers;
  std::unique_ptr<Workers> workers_;
  BlockingPool blocking_;
};

} // namespace tarn::app
