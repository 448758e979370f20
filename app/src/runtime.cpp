// The shared runtime's worker threads and the blocking pool.
#include "tarn/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace tarn::app {

struct Runtime::Workers {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

namespace {
// Asynchronous commands may wait on children and the network, so the pool is generous.
constexpr std::size_t kBlockingThreads = 64;
} // namespace

Runtime::Runtime()
    : workers_(new Workers{boost::asio::make_work_guard(io_), {}}), blocking_(kBlockingThreads) {
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    workers_->threads.emplace_back([this] { io_.run(); });
    pthread_setname_np(workers_->threads.back().native_handle(), "tarn-runtime");
  }
}

Runtime::~Runtime() {
  workers_->guard.reset();
  io_.stop();
  for (auto& t : workers_->threads)
    t.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_, std::move(fn));
}

} // namespace tarn::app
