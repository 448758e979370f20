// Runs fn(0) … fn(n - 1) on n threads that start together: for tests of callers that meet on one
// file or resource at the same moment.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace tarn::test {

template <class Fn> void run_at_once(int n, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n)
        std::this_thread::yield();
      fn(i);
    });
  for (auto& t : threads)
    t.join();
}

} // namespace tarn::test
