// Polled terminal sessions (term_*) through the headless driver with real shells.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// Runs real shells in sessions that are polled with term_read and follows them from spawn to kill.
// Handles count from 1 in a fresh driver, so tests check the answer of term_spawn and then use the
// number directly. Output arrives some time after a write; read_until waits for a text that marks
// the point a test needs, and later checks build on it. Typed commands are echoed by the terminal,
// so the awaited texts are ones that appear after the shell has evaluated the command.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Gives answers and errors one text form, so a test can compare either with a plain string.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Polls term_read until the joined entries hold `text` (generous limit for a loaded machine).
bool read_until(Driver& d, int handle, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // Reading does not use entries up, so each poll sees the buffered output again, up to this
    // many entries.
    auto r = d.call("term_read", args({{"handle", handle}, {"maxLines", 10000}}));
    // An error, such as an unknown handle, will not turn into output by waiting.
    if (!r)
      return false;
    // Entries follow the reads, not the lines, so a text may be spread over two of them and is
    // searched in the joined string.
    std::string joined;
    for (const auto& l : (*r)["lines"])
      joined += l["text"].get<std::string>();
    if (joined.find(text) != std::string::npos)
      return true;
    d.wait_event("-", 20ms);
  }
  return false;
}

TEST(TerminalPolled, FreshStartAnswers) {
  Driver d;
  EXPECT_EQ(out(d.call("term_read", args({{"handle", 42}}))),
            "err:Terminal TermHandle(42) not found");
  // The answer comes without a look at the handle: 7 does not exist, yet the text is not "not
  // found".
  EXPECT_EQ(out(d.call("term_signal", args({{"handle", 7}, {"signal", 15}}))),
            "err:Signals are only supported on Unix systems");
  // Arguments are checked first, so a missing signal is reported before the platform answer.
  EXPECT_EQ(out(d.call("term_signal", args({{"handle", 7}}))),
            "err:invalid args `signal` for command `term_signal`: command term_signal missing "
            "required key signal");
  EXPECT_EQ(out(d.call("term_list")), "[]");
}

TEST(TerminalPolled, SessionLifecycle) {
  TempDir home;
  // LANG is removed so that the value seen later is the one tarn sets, and SHELL so that the
  // caller's shell has no say.
  Driver d({.env = {{"HOME", home.path().string()}}, .unset_env = {"SHELL", "LANG"}});
  auto shells = d.call("term_get_shells");
  ASSERT_TRUE(shells);
  ASSERT_EQ(shells->size(), 1u) << json::to_string(*shells);
  EXPECT_EQ((*shells)[0]["name"], "Git Bash");
  // equivalent compares the files themselves, so /usr/bin/bash passes where /bin is a link to
  // /usr/bin.
  EXPECT_TRUE(fs::equivalent((*shells)[0]["path"].get<std::string>(), "/bin/bash"));
  EXPECT_EQ((*shells)[0]["is_default"], true);

  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}, {"cols", 100}, {"rows", 30}}))), "1");
  auto started = d.wait_event("term-started", 60s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->payload["handle"], 1);
  EXPECT_EQ(started->payload["shell"], "Git Bash");
  // Without a cwd argument the session starts in HOME.
  EXPECT_EQ(started->payload["cwd"], home.path().string());
  auto info = d.call("term_info", args({{"handle", 1}}));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["pid"], started->payload["pid"]);
  EXPECT_EQ((*info)["cols"], 100);
  EXPECT_EQ((*info)["rows"], 30);
  EXPECT_EQ((*info)["is_alive"], true);
  // The count pins the shape of the answer: a field added or removed shows up here.
  EXPECT_EQ(info->size(), 8u);

  // The echoed command still holds $((6*7)), so 42 can come just from the shell having evaluated
  // it.
  d.call("term_write",
         args({{"handle", 1},
               {"data",
                "echo $((6*7)) \"<$TERM|$COLORTERM|$TERM_PROGRAM|$TERM_PROGRAM_VERSION|$LANG>\"; "
                "stty size\n"}}));
  EXPECT_TRUE(read_until(d, 1, "42 <xterm-256color|truecolor|TARN|1.1.0|en_US.UTF-8>"));
  // stty prints rows before columns, the reverse of the order in the spawn call.
  EXPECT_TRUE(read_until(d, 1, "30 100"));
  // A limit of 0 returns no lines but still reports the counters.
  auto none = d.call("term_read", args({{"handle", 1}, {"maxLines", 0}}));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["lines"].size(), 0u);
  EXPECT_GT((*none)["total"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*none)["dropped"], 0);

  EXPECT_EQ(out(d.call("term_clear_buffer", args({{"handle", 1}}))), "null");
  EXPECT_EQ((*d.call("term_info", args({{"handle", 1}})))["output_lines_total"], 0);
  EXPECT_EQ(out(d.call("term_resize", args({{"handle", 1}, {"cols", 90}, {"rows", 20}}))), "null");
  EXPECT_EQ((*d.call("term_info", args({{"handle", 1}})))["cols"], 90);

  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}}))), "2");
  // The order of the list is not fixed, so the length of its text is compared: two digits, a comma
  // and two brackets make 5.
  EXPECT_EQ(out(d.call("term_list")).size(), 5u); // [1,2] or [2,1]

  d.call("term_write", args({{"handle", 1}, {"data", "exit\n"}}));
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The shell needs a moment to exit, so the state is polled up to the time limit.
  while (out(d.call("term_is_alive", args({{"handle", 1}}))) == "true" &&
         std::chrono::steady_clock::now() < until)
    d.wait_event("-", 20ms);
  EXPECT_EQ(out(d.call("term_is_alive", args({{"handle", 1}}))), "false");
  // A session whose shell has ended keeps its handle until it is killed; a second kill no longer
  // finds it.
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))), "null");
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))),
            "err:Terminal TermHandle(1) not found");
  EXPECT_EQ(out(d.call("term_list")), "[2]");
}

TEST(TerminalPolled, KillTakesTheWholeSession) {
  Driver d({.unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}}))), "1");
  // One sleep is a background job of the shell, the other is left behind by a subshell that exits.
  // Ending just the shell or its process group could miss them.
  d.call("term_write",
         args({{"handle", 1}, {"data", "sleep 1000 & (sleep 1000 &); echo bg-$((1+1))\n"}}));
  ASSERT_TRUE(read_until(d, 1, "bg-2"));
  auto info = d.call("term_info", args({{"handle", 1}}));
  // The shell leads its session, so its process id is also the session id of what it started.
  const int sid = (*info)["pid"].get<int>();
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))), "null");
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Counts the processes still in that session. getsid gives -1 for a process that vanished during
  // the scan, which never equals sid.
  auto survivors = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          ::getsid(std::stoi(name)) == sid)
        ++n;
    }
    return n;
  };
  // Processes may take a moment to disappear after the kill has answered.
  while (survivors() > 0 && std::chrono::steady_clock::now() < until)
    d.wait_event("-", 20ms);
  EXPECT_EQ(survivors(), 0);
}

TEST(TerminalPolled, SetCwdNeverRunsTheText) {
  TempDir work;
  fs::create_directories(work / "it's here");
  Driver d({.unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}, {"cwd", work.path().string()}}))),
            "1");
  // Pasted unquoted into a cd line, the first two would run touch; the third also breaks out of
  // plain single quotes.
  for (const std::string hostile : {"$(touch pwned1)", "`touch pwned2`", "x'; touch pwned3; '"})
    EXPECT_EQ(out(d.call("term_set_cwd", args({{"handle", 1}, {"cwd", hostile}}))), "null");
  // A line feed would end the cd line and make the rest a second command, so it is refused, not
  // quoted.
  EXPECT_EQ(out(d.call("term_set_cwd", args({{"handle", 1}, {"cwd", "a\nb"}}))),
            "err:invalid cwd: control character");
  // An apostrophe in a real folder name checks that quoting still leads to the right place.
  const std::string quoted = (work / "it's here").string();
  EXPECT_EQ(out(d.call("term_set_cwd", args({{"handle", 1}, {"cwd", quoted}}))), "null");
  EXPECT_EQ((*d.call("term_info", args({{"handle", 1}})))["cwd"], quoted);
  d.call("term_write", args({{"handle", 1}, {"data", "echo \"[$PWD]\"\n"}}));
  // The shell works through its input in order, so this answer also means that the earlier cd
  // lines are done and the files can be looked for.
  EXPECT_TRUE(read_until(d, 1, "[" + quoted + "]"));
  for (const char* f : {"pwned1", "pwned2", "pwned3"})
    EXPECT_FALSE(fs::exists(work / f)) << f;
}

TEST(TerminalPolled, BackPressureAndBufferLimit) {
  Driver d({.unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}}))), "1");
  // yes prints without end, so the output outgrows any buffer limit.
  d.call("term_write", args({{"handle", 1}, {"data", "yes\n"}}));
  // Nobody polls: the reader stops at 1000 pending items, so each poll moves at most what the
  // channel held plus what arrived meanwhile, and nothing is lost in between.
  std::uint64_t total = 0, dropped = 0, previous = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Both conditions are needed: total passing 10000 shows the volume, and a non-zero dropped shows
  // that old entries were thrown away.
  while ((total <= 10000 || dropped == 0) && std::chrono::steady_clock::now() < until) {
    auto r = d.call("term_read", args({{"handle", 1}, {"maxLines", 1}}));
    ASSERT_TRUE(r) << r.error();
    total = (*r)["total"].get<std::uint64_t>();
    dropped += (*r)["dropped"].get<std::uint64_t>();
    // total counts what was ever received, so dropping old entries must not lower it.
    EXPECT_GE(total, previous);
    previous = total;
  }
  EXPECT_GT(total, 10000u);
  EXPECT_GT(dropped, 0u);
  // Asking for 20000 returns 10000 entries, the most the buffer keeps.
  auto all = d.call("term_read", args({{"handle", 1}, {"maxLines", 20000}}));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["lines"].size(), 10000u);
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))), "null");
}

TEST(TerminalPolled, ArgumentRejections) {
  Driver d;
  const std::string read = "err:invalid args `maxLines` for command `term_read`: ";
  const std::string signal = "err:invalid args `signal` for command `term_signal`: ";
  // No session exists here, so a "not found" or platform answer means that the argument was
  // accepted. A null maxLines counts as left out; 2147483648 is one above the largest i32, while
  // -2147483648 is the smallest and passes.
  struct Case {
    const char* cmd;
    Value args;
    std::string expected;
  } cases[] = {
      {"term_read", args({{"handle", 1}, {"maxLines", -1}}),
       read + "invalid value: integer `-1`, expected usize"},
      {"term_read", args({{"handle", 1}, {"maxLines", 1.5}}),
       read + "invalid type: floating point `1.5`, expected usize"},
      {"term_read", args({{"handle", 1}, {"maxLines", "5"}}),
       read + "invalid type: string \"5\", expected usize"},
      {"term_read", args({{"handle", 1}, {"maxLines", nullptr}}),
       "err:Terminal TermHandle(1) not found"},
      {"term_signal", args({{"handle", 1}, {"signal", "x"}}),
       signal + "invalid type: string \"x\", expected i32"},
      {"term_signal", args({{"handle", 1}, {"signal", 2147483648LL}}),
       signal + "invalid value: integer `2147483648`, expected i32"},
      {"term_signal", args({{"handle", 1}, {"signal", -2147483648LL}}),
       "err:Signals are only supported on Unix systems"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out(d.call(c.cmd, c.args)), c.expected) << json::to_string(c.args);
}

TEST(TerminalPolled, WriteIntoAProgramThatNeverReadsAnswersAtOnce) {
  Driver d({.unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}}))), "1");
  // Raw mode stops line editing and echo, and sleep never reads its input. The quotes in READ''Y
  // keep the typed line from matching READY.
  d.call("term_write",
         args({{"handle", 1}, {"data", "stty raw -echo; echo READ''Y; exec sleep 600\n"}}));
  ASSERT_TRUE(read_until(d, 1, "READY"));
  // 1 << 20 is 1048576 bytes, far more than a terminal's input queue takes, so a write that waited
  // for the program would hang.
  const std::string megabyte(1 << 20, 'x');
  EXPECT_EQ(out(d.call("term_write", args({{"handle", 1}, {"data", megabyte}}))), "null");
  EXPECT_EQ(out(d.call("term_is_alive", args({{"handle", 1}}))), "true");
  const int sid = (*d.call("term_info", args({{"handle", 1}})))["pid"].get<int>();
  // The kill must also work while that input is still undelivered.
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))), "null");
  // Counts the processes whose session id is that of the killed shell, found by their numeric
  // names in /proc.
  auto members = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          ::getsid(std::stoi(name)) == sid)
        ++n;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (members() > 0 && std::chrono::steady_clock::now() < until)
    d.wait_event("-", 20ms);
  EXPECT_EQ(members(), 0);
}

TEST(TerminalPolled, SetCwdQuotesForFishBehindTheNameBash) {
  TempDir work, bin, home;
  // The name says bash but the program is fish, so quoting chosen by name would be the wrong kind.
  fs::create_symlink("/usr/bin/fish", bin / "bash");
  Driver d(
      {.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}},
       .unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn", args({{"shell", "bash"}, {"cwd", work.path().string()}}))),
            "1");
  // Bash-style quoting gives 'x\'\''; touch PWNED; #'. In fish, \' inside quotes is a literal
  // quote, so the third quote after x closes the string, touch runs, and # hides the rest.
  EXPECT_EQ(out(d.call("term_set_cwd", args({{"handle", 1}, {"cwd", "x\\'; touch PWNED; #"}}))),
            "null");
  // The whole text is one directory name that does not exist; the shell goes on with the next line.
  d.call("term_write", args({{"handle", 1}, {"data", "echo done-(math 6 \\* 7)\n"}}));
  // The form (math ...) is fish syntax, so 42 proves that fish is running and has got past the cd
  // line.
  EXPECT_TRUE(read_until(d, 1, "done-42"));
  EXPECT_FALSE(fs::exists(work / "PWNED"));
  EXPECT_EQ(out(d.call("term_kill", args({{"handle", 1}}))), "null");
}

TEST(TerminalPolled, EmptyPathOffersOnlyTheFallback) {
  TempDir empty;
  // An empty folder as PATH leaves no shell to be found.
  Driver d({.env = {{"PATH", empty.path().string()}}});
  // The fallback is offered without a check that it exists; its absence shows when term_spawn
  // tries to start it.
  EXPECT_EQ(out(d.call("term_get_shells")),
            R"([{"is_default":true,"name":"PowerShell","path":"powershell.exe"}])");
  EXPECT_EQ(out(d.call("term_spawn")),
            "err:Failed to spawn shell 'powershell.exe': No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::test
