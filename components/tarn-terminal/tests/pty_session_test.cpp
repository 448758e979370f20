// PtySession with real programs in pseudo-terminals: input that never blocks, its end when the
// program ends, the order of queued input, and the end of a whole session.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "tarn/terminal/sessions/pty_session.hpp"

namespace tarn::terminal {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::marked_processes;

// Reads a session's output on a thread of its own, as the stores' readers do, and reports the
// end of the output to the session.
class Output {
public:
  Output(pty::Reader reader, std::weak_ptr<PtySession> session)
      : thread_([this, reader = std::move(reader), session]() mutable {
          char buf[8192];
          for (;;) {
            auto n = reader.read(buf, sizeof buf);
            if (!n || *n == 0)
              break;
            std::lock_guard lock(mu_);
            text_.append(buf, *n);
          }
          if (auto s = session.lock())
            s->end_of_output();
          std::lock_guard lock(mu_);
          ended_ = true;
        }) {}
  ~Output() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool wait_for(const std::string& s) {
    return eventually([&] { return text().find(s) != std::string::npos; });
  }

private:
  std::mutex mu_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class PtySessionTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Nothing a test started may survive it.
    EXPECT_TRUE(eventually([&] { return marked_processes(marker_).empty(); }))
        << marked_processes(marker_).size() << " processes left";
    test::kill_marked(marker_);
    EXPECT_TRUE(eventually([] { return test::threads_named("tarn-term-input") == 0; }));
  }

  process::Command command(std::vector<std::string> args, std::string program = "/bin/sh") {
    process::Command c{.program = std::move(program), .args = std::move(args)};
    c.env = {{test::kMarkerName, marker_}, {"TERM", "dumb"}};
    return c;
  }

  std::string marker_ = test::new_marker();
};

TEST_F(PtySessionTest, InputToAProgramThatNeverReadsIsQueuedAndEndsWithTheProgram) {
  auto started =
      PtySession::start(command({"-c", "stty raw -echo; echo ready; exec sleep 600"}), {24, 80});
  ASSERT_TRUE(started) << started.error().message();
  auto session = started->session;
  Output out(std::move(started->reader), session);
  ASSERT_TRUE(out.wait_for("ready"));

  // The terminal takes a few kilobytes; everything else waits in the queue, and each call returns
  // at once.
  EXPECT_TRUE(session->write(std::string(16384, 'a')));
  EXPECT_TRUE(session->write(std::string(1 << 20, 'b')));
  auto full = session->write(std::string(kInputQueueLimit, 'c'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write queue full");
  EXPECT_TRUE(session->resize({30, 100})); // the terminal is not held by the waiting write
  EXPECT_TRUE(session->write("d"));

  // The program goes from outside while a write waits on the terminal.
  ASSERT_EQ(::kill(session->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return out.ended(); }));
  auto late = session->write("e");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Broken pipe (os error 32)");
  // The session's thread was woken from its write and stopped (TearDown checks it).
}

TEST_F(PtySessionTest, QueuedInputArrivesWholeAndInOrder) {
  auto started =
      PtySession::start(command({"-c", "stty raw -echo; echo ready; exec cat"}), {24, 80});
  ASSERT_TRUE(started) << started.error().message();
  auto session = started->session;
  Output out(std::move(started->reader), session);
  ASSERT_TRUE(out.wait_for("ready"));
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = "<" + std::to_string(i) + std::string(i % 97, 'x') + ">";
    ASSERT_TRUE(session->write(piece));
    sent += piece;
  }
  ASSERT_TRUE(session->write("<end>"));
  sent += "<end>";
  ASSERT_TRUE(out.wait_for("<end>"));
  const std::string text = out.text();
  const std::string got = text.substr(text.find("ready") + std::string("ready\n").size());
  // Compared piecewise: a full dump of 100 kB helps nobody.
  ASSERT_EQ(got.size(), sent.size());
  const auto diff = std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
  EXPECT_EQ(diff, static_cast<std::ptrdiff_t>(got.size()))
      << got.substr(diff > 20 ? diff - 20 : 0, 60) << " vs "
      << sent.substr(diff > 20 ? diff - 20 : 0, 60);
  EXPECT_TRUE(session->hang_up());
  session->close_and_kill_later();
}

TEST_F(PtySessionTest, HangUpEndsBackgroundJobsAndKillsWhatIgnoresIt) {
  auto started = PtySession::start(command({"--noprofile", "--norc", "-i"}, "/bin/bash"), {24, 80});
  ASSERT_TRUE(started) << started.error().message();
  auto session = started->session;
  Output out(std::move(started->reader), session);
  // Two background sleeps (one in a subshell, in a process group the shell does not know) and
  // one that ignores the hang-up.
  ASSERT_TRUE(session->write(
      "sleep 600 & (sleep 601 &); (trap '' HUP; exec sleep 602) & echo bg-$((1+1))\n"));
  ASSERT_TRUE(out.wait_for("bg-2"));
  ASSERT_TRUE(eventually([&] { return marked_processes(marker_).size() >= 4; }));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->hang_up());
  session->close_and_kill_later();
  const bool prompt = std::chrono::steady_clock::now() - t0 < kKillGrace / 2;
  if (prompt) { // the call did not wait for the kill: the sleep that ignores SIGHUP still runs
    EXPECT_FALSE(marked_processes(marker_).empty());
  }
  session.reset();
  // A second later the session's thread kills it (TearDown checks nothing is left).
}

TEST_F(PtySessionTest, StartFailuresNameTheirStep) {
  auto r = PtySession::start(command({}, "/nonexistent/shell"), {24, 80});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to spawn shell '/nonexistent/shell': No such file or directory (os error 2)");
  auto nul = PtySession::start(command({"-c", std::string("echo a\0b", 8)}), {24, 80});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "Failed to spawn shell '/bin/sh': nul byte found in provided data");
}

} // namespace
} // namespace tarn::terminal
