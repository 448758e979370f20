// The shared runtime's worker threads and the blocking pool.
#include "tarn/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tarn::app {

BlockingPool::BlockingPool(std::size_t base, std::chrono::milliseconds keep_alive)
    : base_(base), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_)
    return;
  queue_.push_back(std::move(fn));
  // Each idle thread takes one queued task, and so does each thread still starting; a task
  // beyond them gets a thread of its own. Counting the starting ones keeps a burst of short
  // tasks from starting a thread for every task before the first of them has run.
  if (queue_.size() <= idle_ + starting_) {
    wake_.notify_one();
    return;
  }
  try {
    std::thread t([this] { work(); });
    pthread_setname_np(t.native_handle(), "tarn-blocking");
    t.detach(); // the destructor waits for the count to reach zero instead
    ++threads_; // the new thread needs the lock before it can count itself out
    ++starting_;
  } catch (const std::system_error&) {
    // Out of threads: the task waits in the queue for the next thread that is free.
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && threads_ > base_)
        break;
    }
    if (stopping_ || queue_.empty())
      break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr; // captured state goes before the lock is taken again
    lock.lock();
  }
  if (--threads_ == 0)
    gone_.notify_all();
}

struct Runtime::Workers {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime() : workers_(new Workers{boost::asio::make_work_guard(io_), {}}) {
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
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  blocking_.post(std::move(fn));
}

} // namespace tarn::app
