// Child processes against real programs: streams, environment, descriptors, statuses, waits,
// time limits, tree kill, the PATH search, and the children's end with the core.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proc_scan.hpp"
#include "tarn/process/proc.hpp"
#include "tarn/process/process.hpp"
#include "tarn/write_all.hpp"

namespace tarn::process {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

Collected run_ok(const Command& c, const CollectOptions& o = {}) {
  auto r = run(c, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : Collected{};
}

using test::eventually;
using test::proc_state;
using test::proc_text;

// Waits (generously, for a loaded machine) until the process is gone or a zombie.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  return eventually(
      [&] {
        const char s = proc_state(pid);
        return s == 0 || s == 'Z';
      },
      limit);
}

// Pids of the live processes (zombies left out) with `arg` among their arguments (argv[0]
// included).
std::vector<pid_t> running_with(const std::string& arg) {
  std::vector<pid_t> out;
  for (pid_t pid : numbered_entries()) {
    if (('\0' + proc_text(pid, "cmdline")).find('\0' + arg + '\0') == std::string::npos)
      continue;
    const char s = proc_state(pid);
    if (s != 0 && s != 'Z')
      out.push_back(pid);
  }
  return out;
}

// Whether the process already runs `sleep` itself: a process caught between a launcher (sh's
// fork, setsid) and its exec of sleep may briefly show no arguments.
bool runs_sleep(pid_t pid) {
  return proc_text(pid, "comm") == "sleep\n";
}

// How many of the processes running with `arg` already run `sleep` itself.
std::size_t sleeping_with(const std::string& arg) {
  return std::ranges::count_if(running_with(arg), runs_sleep);
}

bool all_end_within(const std::string& arg, std::chrono::seconds limit) {
  return eventually([&] { return running_with(arg).empty(); }, limit);
}

// A sleep duration no other process uses, to find this test's sleeps by their argument.
std::string unique_duration(int n) {
  return "1000." + std::to_string(::getpid()) + std::to_string(n);
}

// Reads the child's output up to and including "ready\n".
void await_ready(Child& child, UniqueFd& out) {
  if (out.get() < 0)
    out = child.take_stdout();
  std::string got;
  char c;
  while (!got.ends_with("ready\n") && ::read(out.get(), &c, 1) == 1)
    got += c;
  ASSERT_TRUE(got.ends_with("ready\n")) << got;
}

// Started with TARN_PROCESS_STAND_IN_CORE set, this program stands in for the core of
// ChildrenEndWhenTheCoreIsKilled before any test runs: it starts a child with the parent-death
// signal (from a thread that ends at once) and one without, says "ready" and waits to be killed.
const bool kStandInCore = [] {
  const char* marker = std::getenv("TARN_PROCESS_STAND_IN_CORE");
  if (!marker)
    return false;
  std::thread([&] {
    (void)Child::spawn(Command{.program = "sleep",
                               .args = {"600"},
                               .argv0 = std::string(marker) + "-ends",
                               .stdout_mode = Stdio::null});
  }).join();
  Command kept{.program = "sleep",
               .args = {"600"},
               .argv0 = std::string(marker) + "-kept",
               .stdout_mode = Stdio::null};
  kept.parent_death_signal = 0;
  (void)Child::spawn(kept);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;)
    ::pause();
  return true;
}();

TEST(Process, CollectsBothStreamsAndExitCode) {
  auto r = run_ok(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(r.stdout_bytes, "out");
  EXPECT_EQ(r.stderr_bytes, "err");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 3);
  EXPECT_EQ(r.status->signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, SignalReadsAs128PlusN) {
  auto r = run_ok(sh("kill -9 $$"));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 137);
  EXPECT_EQ(r.status->signal, SIGKILL);
  EXPECT_FALSE(r.status->success());
}

TEST(Process, LargeOutputOnBothStreamsAndInputDoNotDeadlock) {
  // Each stream far exceeds a pipe's buffer; the child writes stderr only after stdout is done,
  // and `cat` needs its whole input read back while it is still being written.
  Command c = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; cat");
  c.stdin_mode = Stdio::pipe;
  auto r = run_ok(c, {.input = std::string(4000000, 'x')});
  EXPECT_EQ(r.stdout_bytes.size(), 7000000u);
  EXPECT_EQ(r.stdout_bytes.substr(3000000), std::string(4000000, 'x'));
  EXPECT_EQ(r.stderr_bytes.size(), 2000000u);
}

TEST(Process, KeepBytesBoundsEachStreamAndNotesDroppedText) {
  auto r = run_ok(sh("head -c 100000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | "
                     "tr '\\0' ' ' >&2; printf '\\t\\n' >&2"),
                  {.keep_bytes = 10});
  EXPECT_EQ(r.stdout_bytes, std::string(10, 'a'));
  EXPECT_EQ(r.stderr_bytes, std::string(10, ' '));
  EXPECT_TRUE(r.stdout_dropped_text);
  EXPECT_FALSE(r.stderr_dropped_text);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 0);
}

TEST(Process, InputPipeWrittenAndClosed) {
  Command c{.program = "cat", .stdin_mode = Stdio::pipe};
  auto r = run_ok(c, {.input = "hello\n"});
  EXPECT_EQ(r.stdout_bytes, "hello\n");
  // Empty input still ends the child's input.
  EXPECT_EQ(run_ok(c).stdout_bytes, "");
}

TEST(Process, SpawnFailuresCarryTheSystemText) {
  struct Case {
    Command cmd;
    int code;
  } cases[] = {
      {{.program = "tarn-no-such-program-x"}, ENOENT},
      {{.program = "/nonexistent/prog"}, ENOENT},
      {{.program = "pwd", .cwd = "/nonexistent"}, ENOENT},
      {{.program = "/etc/passwd"}, EACCES},
      {{.program = ""}, ENOENT},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(c.cmd);
    ASSERT_FALSE(child) << c.cmd.program;
    EXPECT_EQ(child.error().code, c.code) << c.cmd.program;
  }
  EXPECT_EQ(SpawnError{ENOENT}.message(), "No such file or directory (os error 2)");
}

TEST(Process, NulByteAnywhereFailsTheSpawnBeforeAnythingRuns) {
  using namespace std::string_literals;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-nul-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto marker = (dir / "ran").string();
  // Cut at the NUL, each of these would run `touch <marker>`.
  const Command base{.program = "touch", .args = {marker}};
  std::vector<Command> cases;
  auto with = [&](auto change) {
    Command c = base;
    change(c);
    cases.push_back(c);
  };
  with([](Command& c) { c.program = "touch\0x"s; });
  with([](Command& c) { c.args.push_back("\0"s); });
  with([](Command& c) { c.argv0 = "touch\0"s; });
  with([&](Command& c) { c.cwd = dir.string() + "\0/x"s; });
  with([](Command& c) { c.env.emplace_back("A\0B"s, "v"); });
  with([](Command& c) { c.env.emplace_back("A", "v\0w"s); });
  with([](Command& c) { c.env_remove.push_back("PATH\0"s); });
  with([](Command& c) { c.tty = "/dev/null\0"s; });
  for (const auto& c : cases) {
    auto child = Child::spawn(c);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().nul_byte);
    EXPECT_EQ(child.error().message(), "nul byte found in provided data");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same command without the NUL runs.
  ASSERT_TRUE(Child::spawn(base)->wait().success());
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(Process, ArgvEnvironmentAndWorkingDirectory) {
  const auto dir = std::filesystem::temp_directory_path();
  ::setenv("TARN_PROC_KEEP", "kept", 1);
  ::setenv("TARN_PROC_DROP", "dropped", 1);
  Command c = sh("printf '%s|' \"$0\" \"$1\" \"$TARN_PROC_KEEP\" \"${TARN_PROC_DROP-unset}\" "
                 "\"$TARN_PROC_NEW\" \"$(pwd)\"");
  c.args.push_back("zero");
  c.args.push_back("a b;$(x)");
  c.cwd = dir.string();
  c.env_remove = {"TARN_PROC_DROP"};
  c.env = {{"TARN_PROC_NEW", "first"}, {"TARN_PROC_NEW", "second"}};
  EXPECT_EQ(run_ok(c).stdout_bytes,
            "zero|a b;$(x)|kept|unset|second|" + std::filesystem::canonical(dir).string() + "|");

  Command bare{.program = "/usr/bin/env", .clear_env = true, .env = {{"ONLY", "1"}}};
  EXPECT_EQ(run_ok(bare).stdout_bytes, "ONLY=1\n");

  // Names are case-sensitive: setting "path" leaves PATH alone.
  Command lower = sh("printf '%s' \"$path\"; [ -n \"$PATH\" ] && printf ' PATH'");
  lower.env = {{"path", "x"}};
  EXPECT_EQ(run_ok(lower).stdout_bytes, "x PATH");
}

TEST(Process, ChildHoldsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec must still not reach the child. The listing is a
  // plain command, never the head of a pipeline: while the shell starts a pipeline's next member
  // it holds that pipe's end itself, and the listing would show it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Command c{.program = "/bin/dash", .args = {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"}};
  auto r = run_ok(c);
  ::close(leaky);
  EXPECT_EQ(r.stdout_bytes, "0\n1\n2\n/dev/null\n");
}

// Extra descriptors arrive at the numbers asked for, even when the numbers cross the core's own
// (the first pipe's end sits where the second goes and the other way round); the numbers between
// them stay closed, and a number below 3 or given twice is refused.
TEST(Process, ExtraDescriptorsReachTheChildAtTheirNumbers) {
  int one[2], two[2];
  ASSERT_EQ(::pipe2(one, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(two, O_CLOEXEC), 0);
  UniqueFd one_read(one[0]), one_write(one[1]), two_read(two[0]), two_write(two[1]);
  const int leaky = ::open("/dev/null", O_RDONLY); // without close-on-exec
  ASSERT_GE(leaky, 3);
  const int a = one_write.get(), b = two_write.get();
  const int high = std::max(a, b) + 3;
  Command c{.program = "/bin/dash",
            .args = {"-c", "echo one >&" + std::to_string(b) + "; echo two >&" + std::to_string(a) +
                               "; ls /proc/$$/fd; :"},
            .extra_fds = {{.fd = a, .at = b}, {.fd = b, .at = a}, {.fd = a, .at = high}}};
  auto r = run(c);
  ::close(leaky);
  ASSERT_TRUE(r) << r.error();
  std::set<int> expect_fds = {0, 1, 2, a, b, high};
  std::set<int> got_fds;
  std::istringstream listed(r->stdout_bytes);
  for (int fd; listed >> fd;)
    got_fds.insert(fd);
  EXPECT_EQ(got_fds, expect_fds) << r->stdout_bytes;
  one_write.reset();
  two_write.reset();
  char buf[16] = {};
  EXPECT_EQ(::read(one_read.get(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "one\n");
  std::fill(std::begin(buf), std::end(buf), 0);
  EXPECT_EQ(::read(two_read.get(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "two\n");

  for (const auto& extra : {std::vector<ExtraFd>{{.fd = 0, .at = 2}},
                            std::vector<ExtraFd>{{.fd = 0, .at = 5}, {.fd = 0, .at = 5}}}) {
    auto child = Child::spawn(Command{.program = "true", .extra_fds = extra});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EINVAL);
  }
}

// end_tree returns once the child and every process of its tree have ended, a descendant in a
// session of its own included: none of them is left running when it returns.
TEST(Process, EndTreeReturnsOnceTheWholeTreeHasEnded) {
  const std::string d = unique_duration(5);
  auto child =
      Child::spawn(Command{.program = "sh",
                           .args = {"-c", "sleep " + d + " & sleep " + d + " & setsid sleep " + d +
                                              " & echo ready; wait"},
                           .stderr_mode = Stdio::null});
  ASSERT_TRUE(child);
  UniqueFd out;
  await_ready(*child, out);
  ASSERT_TRUE(eventually([&] { return sleeping_with(d) == 3; }));
  const auto members = running_with(d);
  EXPECT_TRUE(child->waiter().end_tree(std::chrono::steady_clock::now() + 60s));
  for (pid_t pid : members) {
    const char state = proc_state(pid);
    EXPECT_TRUE(state == 0 || state == 'Z') << pid << " still runs: " << state;
  }
  ASSERT_TRUE(child->try_wait());
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST(Process, ChildGetsDefaultSignalDispositions) {
  ignore_sigpipe();
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto r = run_ok(sh("grep -E '^(SigIgn|SigBlk)' /proc/self/status"));
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(r.stdout_bytes.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r.stdout_bytes;
  // Signals 1 to 31 only: the C library keeps its own real-time ones to itself.
  EXPECT_EQ(blocked & 0x7fffffffull, 0u);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u);
}

TEST(Process, OwnProcessGroupOrSession) {
  auto group = run_ok(sh("ps -o pid=,pgid=,sid= -p $$"));
  std::istringstream g(group.stdout_bytes);
  pid_t pid, pgid, sid;
  g >> pid >> pgid >> sid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(sid, pid);

  Command c = sh("ps -o pid=,pgid=,sid= -p $$");
  c.group = Group::session;
  std::istringstream s(run_ok(c).stdout_bytes);
  s >> pid >> pgid >> sid;
  EXPECT_EQ(sid, pid);
}

TEST(Process, ExitStatusIsSharedByEveryWaiter) {
  auto child = Child::spawn(Command{.program = "sh",
                                    .args = {"-c", "read x; exit 7"},
                                    .stdin_mode = Stdio::pipe,
                                    .stdout_mode = Stdio::null,
                                    .stderr_mode = Stdio::null});
  ASSERT_TRUE(child);
  Waiter copy = child->waiter();
  EXPECT_FALSE(copy.try_wait());
  EXPECT_FALSE(copy.wait_for(20ms));
  auto a = std::async(std::launch::async, [&] { return copy.wait(); });
  auto b = std::async(std::launch::async, [&] { return child->wait(); });
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(tarn::write_all(in.get(), "\n"));
  EXPECT_EQ(a.get().code, 7);
  EXPECT_EQ(b.get().code, 7);
  EXPECT_EQ(child->try_wait()->code, 7);
  // Killing an ended, reaped child is no error and hits nothing.
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->kill_tree());
}

TEST(Process, AsyncWaitCompletesOnTheExecutor) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto child = Child::spawn(
      Command{.program = "sh", .args = {"-c", "read x; exit 4"}, .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child);
  std::promise<std::pair<int, std::thread::id>> got;
  child->waiter().async_wait(io.get_executor(), [&](ExitStatus s) {
    got.set_value({s.code, std::this_thread::get_id()});
  });
  auto fut = child->waiter().async_wait(io.get_executor(), boost::asio::use_future);
  child->take_stdin().reset();
  auto [code, thread] = got.get_future().get();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(thread, runner.get_id());
  EXPECT_EQ(fut.get().code, 4);
  // A wait started after the end completes too.
  auto late = child->waiter().async_wait(io.get_executor(), boost::asio::use_future);
  EXPECT_EQ(late.get().code, 4);
  guard.reset();
  runner.join();
}

TEST(Process, DroppedRunningChildIsReaped) {
  pid_t pid;
  UniqueFd in;
  {
    auto child =
        Child::spawn(Command{.program = "sh", .args = {"-c", "read x"}, .stdin_mode = Stdio::pipe});
    ASSERT_TRUE(child);
    pid = child->pid();
    in = child->take_stdin();
  }
  EXPECT_NE(proc_state(pid), 0);
  in.reset(); // the child reads end of input and exits
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; })) << "left as a zombie";
}

// Pids of every process in the session led by `sid`.
std::set<pid_t> session_members(pid_t sid) {
  std::set<pid_t> out;
  for (pid_t pid : numbered_entries())
    if (auto st = read_proc_stat(pid); st && st->session == sid)
      out.insert(pid);
  return out;
}

TEST(Process, TreeKillCatchesChildrenAndDoubleForkedOrphans) {
  Command c{.program = "bash",
            .args = {"-c", "sleep 1000 & (sleep 1000 &); echo ready; wait"},
            .stderr_mode = Stdio::null,
            .group = Group::session};
  auto child = Child::spawn(c);
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  char buf[6];
  ASSERT_EQ(::read(out.get(), buf, 6), 6);
  auto members = session_members(child->pid());
  ASSERT_GE(members.size(), 3u); // bash and both sleeps (one of them an orphan by now)
  ASSERT_TRUE(child->kill_tree());
  EXPECT_EQ(child->wait().signal, SIGKILL);
  for (pid_t pid : members)
    EXPECT_TRUE(ends_within(pid, 60s)) << pid << " survived";
}

TEST(Process, TreeKillEndsTheGroupWhetherOrNotTheChildIsThere) {
  struct Case {
    const char* what;
    std::string marker; // the sleeps' duration
    std::string script;
    bool reap_first;
  };
  const std::string d0 = unique_duration(0), d1 = unique_duration(1), d2 = unique_duration(2);
  const Case cases[] = {
      {"jobs of a running child", d0, "sleep " + d0 + " & sleep " + d0 + " & echo ready; wait",
       false},
      // The child is gone and collected before the kill: its jobs still hold its group.
      {"jobs left by a reaped child", d1, "sleep " + d1 + " & sleep " + d1 + " & echo ready", true},
      // A descendant in a session of its own, found through its parent.
      {"a descendant that left the group", d2, "setsid sleep " + d2 + " & echo ready; wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = Child::spawn(
        Command{.program = "sh", .args = {"-c", c.script}, .stderr_mode = Stdio::null});
    ASSERT_TRUE(child);
    UniqueFd out;
    await_ready(*child, out);
    const std::string& marker = c.marker;
    if (c.reap_first) {
      EXPECT_EQ(child->wait().code, 0);
    }
    // Generous: on a loaded machine the jobs may take a while to start.
    const std::size_t jobs = c.reap_first ? 2u : 1u;
    ASSERT_TRUE(eventually([&] { return sleeping_with(marker) >= jobs; }));
    ASSERT_TRUE(child->kill_tree());
    EXPECT_TRUE(all_end_within(marker, 60s));
    EXPECT_TRUE(child->waiter().wait_for(60s));
  }
}

TEST(Process, ChildrenGetTheParentDeathSignalAskedFor) {
  // The program reports its own parent-death signal, which exec keeps.
  const std::string script = "import ctypes; s = ctypes.c_int(); "
                             "ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)";
  const std::pair<int, std::string> cases[] = {{SIGKILL, "9\n"}, {SIGTERM, "15\n"}, {0, "0\n"}};
  for (const auto& [sig, want] : cases) {
    Command c{.program = "/usr/bin/python3", .args = {"-c", script}};
    c.parent_death_signal = sig;
    EXPECT_EQ(run_ok(c).stdout_bytes, want) << sig;
  }
  EXPECT_EQ(Command{}.parent_death_signal, SIGKILL);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The kernel sends the parent-death signal when the creating thread ends: a child started from
  // a short-lived thread must not go with it.
  std::optional<Child> child;
  std::thread([&] {
    auto c = Child::spawn(Command{.program = "sleep", .args = {"60"}, .stdout_mode = Stdio::null});
    ASSERT_TRUE(c);
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->try_wait());
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(Process, ChildrenEndWhenTheCoreIsKilled) {
  const std::string marker = "tarn-core-" + std::to_string(::getpid());
  Command core{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
               .stderr_mode = Stdio::null};
  core.env = {{"TARN_PROCESS_STAND_IN_CORE", marker}};
  auto child = Child::spawn(core);
  ASSERT_TRUE(child);
  UniqueFd out;
  await_ready(*child, out);
  ASSERT_TRUE(eventually([&] { return sleeping_with(marker + "-ends") == 1; }));
  ASSERT_TRUE(eventually([&] { return sleeping_with(marker + "-kept") == 1; }));

  ASSERT_TRUE(child->kill()); // SIGKILL: the core runs nothing more
  EXPECT_TRUE(all_end_within(marker + "-ends", 60s));
  // Only a child started without the signal (the updater's installer) outlives the core.
  const auto kept = running_with(marker + "-kept");
  EXPECT_EQ(kept.size(), 1u);
  for (pid_t pid : kept)
    ::kill(pid, SIGKILL);
}

TEST(Process, EndChildrenSignalsTheGroupsOfTheCoresChildren) {
  const std::string d0 = unique_duration(3), d1 = unique_duration(4), d2 = unique_duration(5);
  auto start = [](const std::string& script, int sig) {
    Command c{.program = "sh", .args = {"-c", script}, .stderr_mode = Stdio::null};
    c.parent_death_signal = sig;
    auto child = Child::spawn(c);
    EXPECT_TRUE(child);
    UniqueFd out;
    await_ready(*child, out);
    return std::move(*child);
  };
  // A running launcher whose job shares its group; one that exited (and was collected) leaving
  // its job behind; one started without the signal, which is left alone.
  Child running = start("sleep " + d0 + " & echo ready; wait", SIGTERM);
  Child exited = start("sleep " + d1 + " & echo ready", SIGKILL);
  EXPECT_EQ(exited.wait().code, 0);
  Child kept = start("sleep " + d2 + " & echo ready; wait", 0);
  ASSERT_TRUE(eventually([&] { return sleeping_with(d0) == 1; }));
  ASSERT_TRUE(eventually([&] { return sleeping_with(d1) == 1; }));

  end_children();
  EXPECT_TRUE(all_end_within(d0, 60s));
  EXPECT_TRUE(all_end_within(d1, 60s));
  EXPECT_EQ(running.wait().signal, SIGTERM);
  EXPECT_FALSE(kept.try_wait());
  EXPECT_FALSE(running_with(d2).empty());
  ASSERT_TRUE(kept.kill_tree());
  EXPECT_TRUE(all_end_within(d2, 60s));
}

TEST(Process, EndChildrenReachesWhatLeftTheGroups) {
  // A debug adapter's debugger server and debuggee each lead a group of their own; here a job
  // that moved to a session of its own stands in for them.
  struct Case {
    const char* what;
    int sig;
    std::string marker; // the job's duration
    std::string script;
    bool reap_first;
  };
  const std::string d0 = unique_duration(6), d1 = unique_duration(7), d2 = unique_duration(8);
  const Case cases[] = {
      {"a running child's job, SIGKILL", SIGKILL, d0, "setsid sleep " + d0 + " & echo ready; wait",
       false},
      {"a running child's job, SIGTERM", SIGTERM, d1, "setsid sleep " + d1 + " & echo ready; wait",
       false},
      // The child is gone and collected; a member of its group has started the job.
      {"a job started in a group the child left behind", SIGKILL, d2,
       "(setsid sleep " + d2 + " & wait) & echo ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command command{.program = "sh", .args = {"-c", c.script}, .stderr_mode = Stdio::null};
    command.parent_death_signal = c.sig;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    UniqueFd out;
    await_ready(*child, out);
    if (c.reap_first) {
      EXPECT_EQ(child->wait().code, 0);
    }
    // Until the job runs sleep in a session of its own (setsid may still be on its way).
    ASSERT_TRUE(eventually([&] {
      for (pid_t pid : running_with(c.marker))
        if (auto st = read_proc_stat(pid); st && st->session == pid && runs_sleep(pid))
          return true;
      return false;
    }));

    end_children();
    EXPECT_TRUE(all_end_within(c.marker, 60s));
    if (!c.reap_first) {
      EXPECT_EQ(child->wait().signal, c.sig);
    }
  }
}

TEST(Process, PathSearchTakesTheFirstExecutableAndReportsDenial) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tarn-path-" + std::to_string(::getpid()));
  const auto denied = root / "denied", allowed = root / "allowed";
  std::filesystem::create_directories(denied);
  std::filesystem::create_directories(allowed);
  std::ofstream(denied / "tarn-path-probe") << "#!/bin/sh\necho denied\n";
  std::ofstream(allowed / "tarn-path-probe") << "#!/bin/sh\necho allowed\n";
  std::filesystem::permissions(allowed / "tarn-path-probe", std::filesystem::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  const Command probe{.program = "tarn-path-probe"};

  ::setenv("PATH", (denied.string() + ":" + allowed.string()).c_str(), 1);
  auto found = run(probe);
  ::setenv("PATH", denied.string().c_str(), 1);
  auto refused = Child::spawn(probe);
  ::setenv("PATH", ("/nonexistent:" + root.string()).c_str(), 1);
  auto missing = Child::spawn(probe);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(root);

  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->stdout_bytes, "allowed\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Process, TimeLimitKillsAndReportsNoStatus) {
  auto r = run_ok(Command{.program = "sleep", .args = {"100"}}, {.timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.status);
}

TEST(Process, PipesHeldByLeftoverProcessesDoNotHangCollect) {
  // Only the child is killed at the limit; its background job keeps both pipes open for a while.
  // The limits leave a loaded machine time to start sh and stay below the job's 4 s: a collect
  // that waited for the pipes would let the second run time out.
  auto killed =
      run_ok(sh("printf early; (sleep 4) & exec sleep 100"), {.timeout = 1s, .kill_tree = false});
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.stdout_bytes, "early");
  // A child that ends in time while its background job holds the pipes.
  auto ended = run_ok(sh("printf done; (sleep 4) &"), {.timeout = 2s});
  EXPECT_FALSE(ended.timed_out);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(ended.status->code, 0);
  EXPECT_EQ(ended.stdout_bytes, "done");
}

TEST(Process, CoreStderrStream) {
  // The child's stdout goes to the core's stderr: nothing reaches a pipe.
  Command c = sh("echo to-core-stderr");
  c.stdout_mode = Stdio::core_stderr;
  auto r = run_ok(c);
  EXPECT_EQ(r.stdout_bytes, "");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->success());
}

// Everything the pipe holds now.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A message cut short by its time limit leaves the peer's input torn: later messages are refused
// with that write's error instead of being appended to it. A message of which nothing went out
// changes nothing.
TEST(PeerInput, AMessageCutShortCutsTheInputAndOneNotBegunDoesNot) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  PeerInput in{UniqueFd(fds[1])};
  const auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };

  // Not begun: the pipe is full before the message.
  while (::write(in.get(), "f", 1) == 1) {
  }
  auto r = in.write("whole", soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ETIMEDOUT);
  drain(reader.get());
  ASSERT_TRUE(in.write("whole", soon()));
  EXPECT_EQ(drain(reader.get()), "whole");

  // Cut short: more than the pipe holds.
  const std::string big(4 << 20, 'x');
  r = in.write(big, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ETIMEDOUT);
  const std::string torn = drain(reader.get());
  EXPECT_GT(torn.size(), 0u);
  EXPECT_LT(torn.size(), big.size());
  r = in.write("next", soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ETIMEDOUT);
  EXPECT_EQ(drain(reader.get()), "");
}

} // namespace
} // namespace tarn::process
