// Finding and signalling a session's processes through /proc, and telling a session apart from a
// later one that got the same number.
#include <signal.h>

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "tarn/process/process.hpp"
#include "tarn/terminal/sessions/session_kill.hpp"

namespace tarn::terminal {
namespace {

using test::eventually;
using test::marked_processes;

class SessionKillTest : public ::testing::Test {
protected:
  void TearDown() override { test::kill_marked(marker_); }

  // A shell leading a session of its own, with a background job in another process group and a
  // job that ignores SIGHUP.
  process::Child start_session() {
    process::Command c{.program = "/bin/sh",
                       .args = {"-c", "set -m; sleep 600 & (trap '' HUP; exec sleep 601) & wait"},
                       .group = process::Group::session};
    c.env = {{test::kMarkerName, marker_}};
    auto child = process::Child::spawn(c);
    EXPECT_TRUE(child);
    EXPECT_TRUE(eventually([&] { return marked_processes(marker_).size() == 3; }));
    return std::move(*child);
  }

  std::string marker_ = test::new_marker();
};

TEST_F(SessionKillTest, HangUpThenKillReachesEveryGroup) {
  auto leader = start_session();
  const SessionId id = session_led_by(leader.pid());
  ASSERT_TRUE(id.leader_start);
  EXPECT_EQ(signal_session(id, SIGHUP), 3u);
  // The shell and its first job go; the job that ignores the hang-up stays until the kill.
  ASSERT_TRUE(eventually([&] { return marked_processes(marker_).size() == 1; }));
  kill_session(id);
  EXPECT_TRUE(eventually([&] { return marked_processes(marker_).empty(); }));
  EXPECT_EQ(signal_session(id, SIGKILL), 0u);
}

TEST_F(SessionKillTest, ANumberHeldByAnotherProcessIsNotThisSession) {
  auto leader = start_session();
  const SessionId real = session_led_by(leader.pid());
  ASSERT_TRUE(real.leader_start);
  // The same number with another leader's start time stands for a session that ended before the
  // number was given again: nothing may be signalled.
  const SessionId stale{.sid = real.sid, .leader_start = *real.leader_start + 1};
  EXPECT_EQ(signal_session(stale, SIGKILL), 0u);
  kill_session(stale);
  EXPECT_EQ(marked_processes(marker_).size(), 3u);
  kill_session(real);
  EXPECT_TRUE(eventually([&] { return marked_processes(marker_).empty(); }));
}

} // namespace
} // namespace tarn::terminal
