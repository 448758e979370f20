// Polled sessions with real shells: quoting by the shell that actually runs, input that never
// blocks the store, and the end of a session whose program went from outside.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "session_support.hpp"
#include "tarn/terminal/sessions/polled.hpp"

namespace tarn::terminal {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::marked_processes;

class PolledTest : public ::testing::Test {
protected:
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return marked_processes(marker_).empty(); }))
        << marked_processes(marker_).size() << " processes left";
    test::kill_marked(marker_);
  }

  // A shell named "bash" on PATH that is really `target`, so the catalogue calls it Git Bash.
  void put_bash_on_path(const fs::path& target) {
    fs::create_directories(bin_.path());
    fs::create_symlink(target, bin_.path() / "bash");
    env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    env_.set("SHELL", std::nullopt);
  }

  TermSpawnOptions options() {
    TermSpawnOptions o;
    o.shell = "bash";
    o.cwd = work_.path().string();
    o.env = {{test::kMarkerName, marker_}, {"HOME", home_.path().string()}};
    return o;
  }

  // Everything the session has printed so far.
  std::string output(ProcessStore& store, TermHandle h) {
    auto r = store.read(h, kTermMaxLines);
    std::string text;
    if (r)
      for (const auto& l : r->lines)
        text += l.text;
    return text;
  }

  std::string marker_ = test::new_marker();
  tarn::test::TempDir work_, home_, bin_;
  tarn::test::EnvGuard env_;
};

TEST_F(PolledTest, SetCwdQuotesForTheShellThatRuns) {
  std::ofstream(home_.path() / ".zshrc") << ""; // no first-run dialogue
  const fs::path target = work_.path() / "it's \\ here";
  fs::create_directories(target);
  // A text that breaks out of the quoting of one shell or another; none may run.
  const char* hostile[] = {"x\\'; touch PWNED1; #",
                           "x'; touch PWNED2; #",
                           "$(touch PWNED3)",
                           "`touch PWNED4`",
                           "x\\",
                           "x\\'; touch PWNED5; echo '"};
  for (const char* shell : {"/usr/bin/fish", "/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/dash"}) {
    SCOPED_TRACE(shell);
    fs::remove_all(bin_.path());
    put_bash_on_path(shell);
    ProcessStore store({});
    auto h = store.spawn(options());
    ASSERT_TRUE(h) << h.error().message();
    for (const char* text : hostile)
      EXPECT_TRUE(store.set_cwd(*h, text));
    ASSERT_TRUE(store.set_cwd(*h, target.string()));
    EXPECT_EQ(store.info(*h)->cwd, target.string());
    ASSERT_TRUE(store.write(*h, "touch cd-ok\n"));
    EXPECT_TRUE(eventually([&] { return fs::exists(target / "cd-ok"); })) << output(store, *h);
    for (const auto& e : fs::directory_iterator(work_.path()))
      EXPECT_EQ(e.path().filename().string().find("PWNED"), std::string::npos) << e.path();
    EXPECT_TRUE(store.kill(*h));
    fs::remove(target / "cd-ok");
  }
}

// The program that reads the typed line is not always the session's leader.
TEST_F(PolledTest, SetCwdQuotesForTheShellInTheForeground) {
  struct Case {
    const char* leader;
    const char* typed;    // starts the program that holds the terminal when the line is typed
    const char* waits_on; // that program's file name
  } cases[] = {
      {"/usr/bin/bash", "fish\n", "fish"},     // a fish started from bash reads it
      {"/usr/bin/fish", "sleep 2\n", "sleep"}, // fish reads it once its sleep is over
  };
  auto foreground_is = [&](pid_t leader, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(leader) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d %d", &state, &ppid, &pgrp, &session,
                    &tty, &tpgid) != 6)
      return false;
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(tpgid) + "/exe", ec).filename() == name;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leader);
    fs::remove_all(bin_.path());
    put_bash_on_path(c.leader);
    ProcessStore store({});
    auto h = store.spawn(options());
    ASSERT_TRUE(h) << h.error().message();
    const auto leader = static_cast<pid_t>(store.info(*h)->pid);
    ASSERT_TRUE(store.write(*h, c.typed));
    ASSERT_TRUE(eventually([&] { return foreground_is(leader, c.waits_on); })) << output(store, *h);
    EXPECT_TRUE(store.set_cwd(*h, "x\\'; touch PWNED; #"));
    ASSERT_TRUE(store.write(*h, "touch typed-ok\n"));
    EXPECT_TRUE(eventually([&] { return fs::exists(work_.path() / "typed-ok"); }))
        << output(store, *h);
    EXPECT_FALSE(fs::exists(work_.path() / "PWNED"));
    EXPECT_TRUE(store.kill(*h));
    fs::remove(work_.path() / "typed-ok");
  }
}

TEST_F(PolledTest, WriteToAProgramThatNeverReadsAnswersAndEndsWithIt) {
  put_bash_on_path("/usr/bin/bash");
  ProcessStore store({});
  auto h = store.spawn(options());
  ASSERT_TRUE(h) << h.error().message();
  // The typed line echoes READ''Y; only the program's own output has READY.
  ASSERT_TRUE(store.write(*h, "stty raw -echo; echo READ''Y; exec sleep 600\n"));
  ASSERT_TRUE(eventually([&] { return output(store, *h).find("READY") != std::string::npos; }));
  const std::string megabyte(1 << 20, 'x');
  EXPECT_TRUE(store.write(*h, megabyte));
  EXPECT_TRUE(store.write(*h, megabyte));
  EXPECT_TRUE(store.read(*h, 1));
  EXPECT_EQ(store.is_alive(*h), true);

  const auto pid = static_cast<pid_t>(store.info(*h)->pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return store.is_alive(*h) == false; }));
  ASSERT_TRUE(eventually([&] {
    auto r = store.write(*h, "x");
    return !r && r.error().message() == "Failed to write: Broken pipe (os error 32)";
  }));
  auto cd = store.set_cwd(*h, "/tmp");
  ASSERT_FALSE(cd);
  EXPECT_EQ(cd.error().message(), "Failed to write: Broken pipe (os error 32)");
  // Neither the reader nor the session's thread is left over; the session stays readable.
  EXPECT_TRUE(eventually([] {
    return test::threads_named("tarn-term-input") == 0 &&
           test::threads_named("tarn-term-read") == 0;
  }));
  EXPECT_TRUE(store.read(*h, 1));
  EXPECT_TRUE(store.kill(*h)); // of a shell that has already ended
  EXPECT_EQ(store.kill(*h).error().message(), "Terminal TermHandle(1) not found");
}

TEST_F(PolledTest, WriteBeyondTheQueueIsRefused) {
  put_bash_on_path("/usr/bin/bash");
  ProcessStore store({});
  auto h = store.spawn(options());
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(store.write(*h, "stty raw -echo; echo READ''Y; exec sleep 600\n"));
  ASSERT_TRUE(eventually([&] { return output(store, *h).find("READY") != std::string::npos; }));
  ASSERT_TRUE(store.write(*h, std::string(kInputQueueLimit / 2, 'x')));
  // The terminal's own buffer took some of the first write (a few KiB, never a MiB) at once.
  auto r = store.write(*h, std::string(kInputQueueLimit / 2 + (1 << 20), 'y'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to write: write queue full");
  EXPECT_TRUE(store.kill(*h));
}

TEST_F(PolledTest, KillEndsTheWholeSessionAtOnce) {
  put_bash_on_path("/usr/bin/bash");
  std::vector<TermStartedEvent> started;
  ProcessStore store([&](const TermStartedEvent& e) { started.push_back(e); });
  auto h = store.spawn(options());
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].handle, *h);
  EXPECT_EQ(started[0].shell, "Git Bash");
  ASSERT_TRUE(store.write(*h, "sleep 600 & (sleep 601 &); (trap '' HUP; exec sleep 602) &"
                              " echo bg-$((1+1))\n"));
  ASSERT_TRUE(eventually([&] { return output(store, *h).find("bg-2") != std::string::npos; }));
  EXPECT_TRUE(store.kill(*h));
  EXPECT_TRUE(store.list().empty());
  // TearDown: the sleeps are gone too, the one that ignores SIGHUP a second later.
}

} // namespace
} // namespace tarn::terminal
