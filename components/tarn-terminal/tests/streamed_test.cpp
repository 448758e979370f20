// Streamed sessions with real shells: one exit report per session, whatever ends it, and input
// that never blocks the store.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "session_support.hpp"
#include "tarn/terminal/sessions/streamed.hpp"

namespace tarn::terminal {
namespace {

using test::eventually;
using test::marked_processes;

// Runs real shells through a TerminalStore and checks which exit reports come out when a session
// is killed, dies from outside or ends by itself. The store's callbacks collect output and exits
// under mu_, and the tests poll copies of them until the expected state shows. Each shell carries
// the fixture's marker in its environment, which its children inherit, so leftovers can be found
// in any process group. A test's store is a local and is released before TearDown, which then
// waits for the marked processes and the named threads to be gone.
class StreamedTest : public ::testing::Test {
protected:
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return marked_processes(marker_).empty(); }))
        << marked_processes(marker_).size() << " processes left";
    // Runs even when the check above failed, since EXPECT does not leave the function; without it
    // the sleeps would live on for ten minutes.
    test::kill_marked(marker_);
    EXPECT_TRUE(eventually([] {
      return test::threads_named("tarn-term-input") == 0 &&
             test::threads_named("tarn-terminal") == 0;
    }));
  }

  // The callbacks keep a pointer to the fixture, so they must not run after it is gone. Output is
  // appended because one text may arrive in several pieces, and exits go into a list so that a
  // repeated report for an id would show as an extra entry.
  std::shared_ptr<TerminalStore> make_store() {
    TerminalEvents events;
    events.data = [this](std::uint32_t id, std::string_view data, const std::stop_token&) {
      std::lock_guard lock(mu_);
      output_[id] += data;
    };
    events.exit = [this](std::uint32_t id, int code) {
      std::lock_guard lock(mu_);
      exits_.emplace_back(id, code);
    };
    return std::make_shared<TerminalStore>(std::move(events));
  }

  TerminalSpawnOptions options(std::vector<std::string> args, std::string shell = "/bin/sh") {
    TerminalSpawnOptions o;
    o.shell = std::move(shell);
    o.args = std::move(args);
    o.env = {{test::kMarkerName, marker_}};
    return o;
  }

  // Gives an empty text for an id that has printed nothing yet, so a poll may start before the
  // first output arrives.
  std::string output(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return output_[id];
  }
  std::vector<std::pair<std::uint32_t, int>> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  std::string marker_ = test::new_marker();
  std::mutex mu_;
  std::map<std::uint32_t, std::string> output_;
  std::vector<std::pair<std::uint32_t, int>> exits_;
};

TEST_F(StreamedTest, BlockedInputThenOutsideKillGivesOneExit) {
  auto store = make_store();
  auto id = store->spawn_terminal(options({"-c", "stty raw -echo; echo ready; exec sleep 600"}));
  ASSERT_TRUE(id) << id.error().message();
  // "ready" is printed after stty, so seeing it means raw mode without echo is in force before the
  // input is sent.
  ASSERT_TRUE(eventually([&] { return output(*id).find("ready") != std::string::npos; }));
  EXPECT_TRUE(store->write(*id, std::string(16384, 'a')));
  EXPECT_TRUE(store->write(*id, std::string(16384, 'b')));
  auto pid = store->get_pid(*id); // answered while a write waits on the terminal
  ASSERT_TRUE(pid);
  EXPECT_TRUE(store->resize_terminal(*id, 100, 30));
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  // A shell killed by a signal from outside counts as failed, hence 1; a kill through the store
  // reports 0 instead.
  EXPECT_EQ(exits(), (std::vector<std::pair<std::uint32_t, int>>{{*id, 1}}));
  EXPECT_EQ(store->write(*id, "x").error().message(), "Terminal 1 not found");
}

TEST_F(StreamedTest, KillHangsUpBackgroundJobsAndReportsZero) {
  auto store = make_store();
  auto id = store->spawn_terminal(options({"--noprofile", "--norc", "-i"}, "/bin/bash"));
  ASSERT_TRUE(id) << id.error().message();
  // The terminal echoes the typed line, which holds "bg-$((1+1))". "bg-2" appears only once the
  // shell has evaluated it, so the wait below cannot be met by the echo.
  ASSERT_TRUE(store->write(*id, "sleep 600 & (sleep 601 &); echo bg-$((1+1))\n"));
  ASSERT_TRUE(eventually([&] { return output(*id).find("bg-2") != std::string::npos; }));
  // Three are bash and the two sleeps.
  ASSERT_TRUE(eventually([&] { return marked_processes(marker_).size() >= 3; }));
  EXPECT_TRUE(store->kill(*id));
  // The first kill takes the id out of the store at once, without waiting for the exit report.
  EXPECT_EQ(store->kill(*id).error().message(), "Terminal 1 not found");
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits(), (std::vector<std::pair<std::uint32_t, int>>{{*id, 0}}));
}

TEST_F(StreamedTest, ExitStatusBecomesASuccessFlag) {
  auto store = make_store();
  auto ok = store->spawn_terminal(options({"-c", "exit 0"}));
  auto bad = store->spawn_terminal(options({"-c", "exit 5"}));
  ASSERT_TRUE(ok && bad);
  ASSERT_TRUE(eventually([&] { return exits().size() == 2; }));
  auto e = exits();
  // The two shells may end in either order; sorting the pairs by id makes the comparison
  // independent of it.
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e, (std::vector<std::pair<std::uint32_t, int>>{{*ok, 0}, {*bad, 1}}));
}

// A consumer that takes no more output holds the reader in `data`, as the headless driver's
// full output does; killing the session wakes it through its stop, and the one exit follows.
TEST_F(StreamedTest, KillWakesAReaderWaitingOnItsConsumer) {
  // Declared before the store, so they are destroyed after it; the data callback refers to them.
  std::atomic<int> held{0}, released{0};
  TerminalEvents events;
  events.data = [&](std::uint32_t, std::string_view, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ++held;
    // Nothing notifies this condition and its predicate is never true, so a stop request is the
    // one way out of the wait.
    cv.wait(lock, stop, [] { return false; });
    ++released;
  };
  events.exit = [this](std::uint32_t id, int code) {
    std::lock_guard lock(mu_);
    exits_.emplace_back(id, code);
  };
  auto store = std::make_shared<TerminalStore>(std::move(events));
  auto id = store->spawn_terminal(options({"-c", "exec yes"}));
  ASSERT_TRUE(id) << id.error().message();
  // Makes sure the reader is already inside the callback before the kill. "yes" prints without
  // end, so the session would not finish by itself.
  ASSERT_TRUE(eventually([&] { return held == 1; }));
  EXPECT_TRUE(store->kill(*id));
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }));
  EXPECT_EQ(exits(), (std::vector<std::pair<std::uint32_t, int>>{{*id, 0}}));
  EXPECT_EQ(released, held); // every wait ended by the stop, none left hanging
}

} // namespace
} // namespace tarn::terminal
