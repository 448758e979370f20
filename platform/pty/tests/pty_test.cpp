// Real shells (bash, dash, zsh, fish) on real pseudo-terminals, and a session's end with the core.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "proc_scan.hpp"
#include "tarn/pty/pty.hpp"

namespace tarn::pty {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 60s; // generous: the machine is shared

// A program on a terminal, with a thread collecting everything it prints until the end.
class Session {
public:
  explicit Session(process::Command cmd, Size size = {}) {
    auto pty = Pty::open(size);
    EXPECT_TRUE(pty);
    pty_ = std::move(*pty);
    auto child = pty_.spawn(std::move(cmd));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (child)
      child_.emplace(std::move(*child));
    auto writer = pty_.take_writer();
    EXPECT_TRUE(writer);
    writer_.emplace(std::move(*writer));
    auto reader = pty_.reader();
    EXPECT_TRUE(reader);
    thread_ = std::thread([this, r = std::move(*reader)]() mutable {
      char buf[8192];
      for (;;) {
        auto n = r.read(buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }
  ~Session() {
    if (child_)
      (void)child_->kill_tree();
    pty_.release();
    thread_.join();
  }

  void write(std::string_view s) { ASSERT_TRUE(writer_->write(s)); }
  // True once the output holds `text` after position `from`.
  bool wait_for(std::string_view text, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return out_.size() >= from && out_.find(text, from) != std::string::npos;
    });
  }
  bool wait_end() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ended_; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  Pty& pty() { return pty_; }
  process::Child& child() { return *child_; }

private:
  Pty pty_ = *Pty::open({});
  std::optional<process::Child> child_;
  std::optional<Writer> writer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

TEST(Pty, ShellsSeeArgvEnvironmentAndWorkingDirectory) {
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  struct Case {
    std::string shell;
    std::string script;
  } cases[] = {
      {"bash", "echo \"<$0|$TARN_PTY_X|$(pwd)|$(tty)>\""},
      {"dash", "echo \"<$0|$TARN_PTY_X|$(pwd)|$(tty)>\""},
      {"zsh", "echo \"<$0|$TARN_PTY_X|$(pwd)|$(tty)>\""},
      {"fish", "echo \"<\"(status current-command)\"|$TARN_PTY_X|\"(pwd)\"|\"(tty)\">\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    Session s({.program = c.shell,
               .args = {"-c", c.script},
               .argv0 = c.shell == "fish" ? std::nullopt : std::optional<std::string>("name0"),
               .cwd = dir,
               .env = {{"TARN_PTY_X", "x y"}, {"HOME", dir}}});
    ASSERT_TRUE(s.wait_end());
    const std::string name = c.shell == "fish" ? "fish" : "name0";
    EXPECT_NE(s.output().find("<" + name + "|x y|" + dir + "|" + s.pty().slave_path() + ">"),
              std::string::npos)
        << s.output();
    EXPECT_EQ(s.child().wait().code, 0);
  }
}

TEST(Pty, SizeFollowsResizeAndInputEchoes) {
  Session s({.program = "bash", .args = {"--noprofile", "--norc", "-i"}}, {30, 100});
  s.write("stty size; echo size-done\n");
  ASSERT_TRUE(s.wait_for("30 100"));
  ASSERT_TRUE(s.pty().resize({40, 120}));
  const auto mark = s.output().size();
  s.write("stty size; echo $((6*7))\n");
  ASSERT_TRUE(s.wait_for("40 120", mark));
  // The terminal echoes the typed line, then the shell's answer follows it.
  EXPECT_TRUE(s.wait_for("echo $((6*7))", mark));
  EXPECT_TRUE(s.wait_for("42", mark));
  s.write("exit 3\n");
  EXPECT_EQ(s.child().wait().code, 3);
  EXPECT_TRUE(s.wait_end());
}

TEST(Pty, EveryByteArrivesBeforeTheEnd) {
  Session s({.program = "sh", .args = {"-c", "head -c 20000 /dev/zero | tr '\\0' x"}});
  ASSERT_TRUE(s.wait_end());
  const std::string text = s.output();
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 20000);
  EXPECT_EQ(s.child().wait().code, 0);
}

// Input for a terminal nobody holds any more: the buffer fills and no room ever comes, so the
// write ends with EPIPE instead of waiting (or spinning) for ever.
TEST(Pty, WriteAfterTheSlaveClosedFails) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto child = pty->spawn({.program = "true"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().code, 0);
  auto writer = pty->take_writer();
  ASSERT_TRUE(writer);
  auto first = writer->try_write(std::string(64, 'x'));
  ASSERT_TRUE(first);
  auto all = writer->write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), EPIPE);
}

TEST(Pty, ExitStatuses) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"true", 0}};
  for (const auto& c : cases) {
    Session s({.program = "sh", .args = {"-c", c.script}});
    EXPECT_EQ(s.child().wait().code, c.code) << c.script;
    EXPECT_TRUE(s.wait_end());
  }
}

// The shell's descriptors are read from here while it waits on the terminal: a listing the shell
// made itself would see the pipe of its own pipeline.
TEST(Pty, ChildHoldsOnlyTheTerminal) {
  Session s({.program = "dash", .args = {"-c", "echo ready; read line"}});
  ASSERT_TRUE(s.wait_for("ready"));
  const std::string fd_dir = "/proc/" + std::to_string(s.child().pid()) + "/fd";
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir))
    fds.insert(std::stoi(e.path().filename().string()));
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  const auto& tty = s.pty().slave_path();
  for (int fd : {0, 1, 2})
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "/" + std::to_string(fd)).string(), tty) << fd;
  s.write("\n");
  EXPECT_EQ(s.child().wait().code, 0);
}

using test::eventually;
using test::proc_state;
using test::proc_text;

TEST(Pty, TreeKillLeavesNoSurvivor) {
  Session s({.program = "bash", .args = {"-c", "sleep 1000 & (sleep 1000 &) ; echo ready; wait"}});
  ASSERT_TRUE(s.wait_for("ready"));
  std::set<pid_t> members;
  for (pid_t pid : process::numbered_entries())
    if (::getsid(pid) == s.child().pid())
      members.insert(pid);
  ASSERT_GE(members.size(), 3u);
  ASSERT_TRUE(s.child().kill_tree());
  EXPECT_EQ(s.child().wait().code, 137);
  EXPECT_TRUE(s.wait_end());
  for (pid_t pid : members)
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; }, kPatience))
        << pid << " survived or stayed a zombie";
}

TEST(Pty, ReleaseHangsUpTheSession) {
  Session s({.program = "sh", .args = {"-c", "echo ready; sleep 1000"}});
  ASSERT_TRUE(s.wait_for("ready"));
  s.pty().release();
  EXPECT_EQ(s.child().wait().signal, SIGHUP);
}

TEST(Pty, ReleaseEndsReadersWhileTheSlaveStaysOpen) {
  // The program ignores the hang-up and keeps the slave open; the reader must still end.
  Session s({.program = "sh", .args = {"-c", "trap '' HUP; echo ready; exec sleep 1000"}});
  ASSERT_TRUE(s.wait_for("ready"));
  s.pty().release();
  EXPECT_TRUE(s.wait_end());
  EXPECT_FALSE(s.child().try_wait());
}

// Started with TARN_PTY_STAND_IN_CORE set, this program stands in for the core of
// SessionHearsTheCoresEndThroughItsTerminal before any test runs: it starts a program on a
// terminal, says "ready" and waits to be killed.
const bool kStandInCore = [] {
  const char* marker = std::getenv("TARN_PTY_STAND_IN_CORE");
  if (!marker)
    return false;
  static auto pty = Pty::open({});
  (void)pty->spawn({.program = "sleep", .args = {"600"}, .argv0 = std::string(marker)});
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;)
    ::pause();
  return true;
}();

// Whether a live process (zombies left out) has `name` as its argv[0].
bool running(const std::string& name) {
  for (pid_t pid : process::numbered_entries()) {
    const std::string cmdline = proc_text(pid, "cmdline");
    const char state = proc_state(pid);
    if (cmdline.substr(0, cmdline.find('\0')) == name && state != 0 && state != 'Z')
      return true;
  }
  return false;
}

TEST(Pty, SessionHearsTheCoresEndThroughItsTerminal) {
  // No parent-death signal for a terminal's program: the core's end (SIGKILL here) closes the
  // master, and the kernel hangs the terminal up.
  const std::string marker = "tarn-pty-session-" + std::to_string(::getpid());
  process::Command core{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                        .stderr_mode = process::Stdio::null};
  core.env = {{"TARN_PTY_STAND_IN_CORE", marker}};
  auto child = process::Child::spawn(core);
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  std::string got;
  char c;
  while (!got.ends_with("ready\n") && ::read(out.get(), &c, 1) == 1)
    got += c;
  ASSERT_TRUE(got.ends_with("ready\n")) << got;
  // The spawn returns once exec has begun; the arguments show once it has finished.
  ASSERT_TRUE(eventually([&] { return running(marker); }, kPatience));
  ASSERT_TRUE(child->kill());
  child->wait();
  EXPECT_TRUE(eventually([&] { return !running(marker); }, kPatience));
}

TEST(Pty, StartFailures) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto missing = pty->spawn({.program = "tarn-no-such-shell"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto no_dir = pty->spawn({.program = "sh", .cwd = "/nonexistent/dir"});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code, ENOENT);
  EXPECT_TRUE(pty->take_writer());
  EXPECT_EQ(pty->take_writer().error(), EBUSY);
}

} // namespace
} // namespace tarn::pty
