// The shared asynchronous runtime (one multi-threaded io_context for sessions and timers) and a
// separate pool for blocking work, where asynchronous commands run.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarn::app {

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
  boost::asio::thread_pool blocking_;
};

} // namespace tarn::app
