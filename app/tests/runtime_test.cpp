// The blocking pool: a task starts while any number of others block, and the threads a burst
// added end once idle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "proc_scan.hpp"
#include "tarn/app/runtime.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, TaskStartsWhileManyOthersBlock) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ran;
  std::future<void> ran_seen = ran.get_future();
  {
    BlockingPool pool;
    for (int i = 0; i < 200; ++i) // more long runs than any fixed pool would hold
      pool.post([released] { released.wait(); });
    pool.post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran_seen.wait_for(60s), std::future_status::ready);
    EXPECT_GE(pool.threads(), 201u);
    release.set_value();
  } // joins every thread
}

TEST(BlockingPool, BurstThreadsEndWhenIdle) {
  BlockingPool pool(2, 50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 20; ++i)
    pool.post([released] { released.wait(); });
  EXPECT_EQ(pool.threads(), 20u);
  release.set_value();
  test::eventually([&] { return pool.threads() <= 2; });
  EXPECT_EQ(pool.threads(), 2u);
  // The threads kept still take work.
  std::promise<void> ran;
  std::future<void> ran_seen = ran.get_future();
  pool.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran_seen.wait_for(60s), std::future_status::ready);
}

} // namespace
} // namespace tarn::app
