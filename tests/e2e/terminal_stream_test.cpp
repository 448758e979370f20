// Streamed terminal sessions through the headless driver with real shells.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The pairs may nest: CwdAndEnvironmentRules passes another args(...) as the value of "env" to get
// an object inside the object.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Folds the reply into one string, so a single EXPECT_EQ checks both the outcome and its content.
// A success is compact JSON, which means a string result keeps its quotes; a failure is the error
// text after "err:".
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Everything the session `id` printed so far.
std::string output_of(Driver& d, std::uint64_t id) {
  // The text is joined again from all events on each call, so a marker that was split over two
  // "terminal-data" events is still found.
  std::string text;
  for (const auto& e : d.events())
    if (e.name == "terminal-data" && e.payload["terminal_id"].get<std::uint64_t>() == id)
      text += e.payload["data"].get<std::string>();
  return text;
}

// Returns every matching payload and not just the first, so that callers can also check that a
// session reports its exit exactly once.
std::vector<Value> exits_of(Driver& d, std::uint64_t id) {
  std::vector<Value> found;
  for (const auto& e : d.events())
    if (e.name == "terminal-exit" && e.payload["terminal_id"].get<std::uint64_t>() == id)
      found.push_back(e.payload);
  return found;
}

// Polls the received events until `done` holds (generous limit for a loaded machine).
template <class Pred> bool eventually(Driver& d, Pred done) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    // No test here expects an event named "-"; the call serves as a pause of up to 20 ms between
    // two checks of `done`.
    d.wait_event("-", 20ms);
  }
  return true;
}

TEST(TerminalStream, FreshStartErrors) {
  Driver d;
  EXPECT_EQ(out(d.call("terminal_write", args({{"terminalId", 42}, {"data", "x"}}))),
            "err:Terminal 42 not found");
  EXPECT_EQ(out(d.call("terminal_get_pid", args({{"terminalId", 42}}))),
            "err:Terminal 42 not found");
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 42}}))), "err:Terminal 42 not found");
  // Terminal 1 does not exist yet either, but the answer names the missing key: arguments are
  // checked before the terminal is looked up.
  EXPECT_EQ(out(d.call("terminal_resize", args({{"terminalId", 1}, {"cols", 80}}))),
            "err:invalid args `rows` for command `terminal_resize`: command terminal_resize "
            "missing required key rows");
  // A failed start consumes no id.
  EXPECT_EQ(out(d.call("terminal_spawn", args({{"shell", "/nonexistent/sh"}}))),
            "err:Failed to spawn shell '/nonexistent/sh': No such file or directory (os error 2)");
  EXPECT_EQ(out(d.call("terminal_spawn", args({{"shell", "/bin/sh"}, {"args", json::Array{}}}))),
            "1");
}

TEST(TerminalStream, SessionRoundTripAndExit) {
  Driver d;
  // --noprofile and --norc keep startup files from changing the output that is matched below.
  auto id = d.call("terminal_spawn", args({{"shell", "/bin/bash"},
                                           {"args", json::Array{"--noprofile", "--norc"}},
                                           {"cols", 120},
                                           {"rows", 40}}));
  ASSERT_EQ(out(id), "1");
  auto pid = d.call("terminal_get_pid", args({{"terminalId", 1}}));
  ASSERT_TRUE(pid);
  // The terminal may echo the typed line back, so the probes print expanded values: "$TERM
  // $TERM_PROGRAM" in the echo cannot pass for "xterm-256color TARN".
  d.call("terminal_write",
         args({{"terminalId", 1}, {"data", "stty size; echo $TERM $TERM_PROGRAM; echo $$\n"}}));
  // The pid is matched as a whole line, between "\n" and the "\r" that the terminal puts before
  // each newline. A pid of 123 is therefore not found inside 51234.
  const std::string want_pid = std::to_string(pid->get<std::uint64_t>());
  EXPECT_TRUE(eventually(d, [&] {
    auto t = output_of(d, 1);
    // stty prints rows before columns, so 120 columns by 40 rows reads "40 120".
    return t.find("40 120") != std::string::npos &&
           t.find("xterm-256color TARN") != std::string::npos &&
           t.find("\n" + want_pid + "\r") != std::string::npos;
  })) << output_of(d, 1);
  // A resize reaches the shell.
  EXPECT_EQ(out(d.call("terminal_resize", args({{"terminalId", 1}, {"cols", 90}, {"rows", 33}}))),
            "null");
  d.call("terminal_write", args({{"terminalId", 1}, {"data", "stty size\n"}}));
  EXPECT_TRUE(eventually(d, [&] { return output_of(d, 1).find("33 90") != std::string::npos; }));
  // The status 5 is not passed on: the exit event below carries exit_code 1.
  d.call("terminal_write", args({{"terminalId", 1}, {"data", "exit 5\n"}}));
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 1)[0]), R"({"exit_code":1,"terminal_id":1})");
  // The id is already released when the exit event has arrived, so a late kill fails and must not
  // add a second event.
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 1}}))), "err:Terminal 1 not found");
  EXPECT_EQ(exits_of(d, 1).size(), 1u);
}

// A session ended by terminal_kill reports exit_code 0, unlike a program killed by a signal from
// outside, which reports 1.
TEST(TerminalStream, KillEmitsOneExitWithZero) {
  Driver d;
  ASSERT_EQ(out(d.call("terminal_spawn", args({{"shell", "sh"}, {"args", json::Array{}}}))), "1");
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 1}}))), "null");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 1)[0]), R"({"exit_code":0,"terminal_id":1})");
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 1}}))), "err:Terminal 1 not found");
  // Give a stray second exit a chance to show up before counting.
  ASSERT_EQ(
      out(d.call("terminal_spawn", args({{"shell", "sh"}, {"args", json::Array{"-c", "exit 0"}}}))),
      "2");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 2).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 2)[0]), R"({"exit_code":0,"terminal_id":2})");
  EXPECT_EQ(exits_of(d, 1).size(), 1u);
}

TEST(TerminalStream, ShellsGetLoginArgumentByExactName) {
  // Without "args", bash, zsh, fish and sh get "-l"; $0 of a login shell starts with "-" in
  // bash and zsh. With "args" [] nothing is added.
  TempDir home;
  // An empty home directory keeps the user's own shell startup files out of the result.
  Driver d({.env = {{"HOME", home.path().string()}}});
  struct Case {
    const char* shell;
    bool args_given;
    // Typed into the running shell, so each probe is written in that shell's own syntax.
    const char* probe;
    const char* want;
  } cases[] = {
      {"/usr/bin/bash", false, "shopt -q login_shell && echo LOGIN-yes || echo LOGIN-no\n",
       "LOGIN-yes"},
      {"/usr/bin/bash", true, "shopt -q login_shell && echo LOGIN-yes || echo LOGIN-no\n",
       "LOGIN-no"},
      {"/usr/bin/zsh", false, "[[ -o login ]] && echo LOGIN-yes || echo LOGIN-no\n", "LOGIN-yes"},
      {"/usr/bin/fish", false, "status is-login; and echo LOGIN-yes; or echo LOGIN-no\n",
       "LOGIN-yes"},
      {"/usr/bin/dash", false, "echo LOGIN-$0\n", "LOGIN-/usr/bin/dash"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto a = args({{"shell", c.shell}});
    // A missing "args" key and an empty array are different inputs: only the missing key lets the
    // login argument be added.
    if (c.args_given)
      a["args"] = json::Array{};
    auto r = d.call("terminal_spawn", a);
    ASSERT_TRUE(r) << r.error();
    // Ids keep rising from row to row, so the id comes from the reply and is not assumed.
    id = r->get<std::uint64_t>();
    d.call("terminal_write", args({{"terminalId", id}, {"data", c.probe}}));
    EXPECT_TRUE(eventually(d, [&] {
      auto t = output_of(d, id);
      return t.find(std::string(c.want) + "\r") != std::string::npos;
    })) << output_of(d, id);
    d.call("terminal_kill", args({{"terminalId", id}}));
  }
}

// "é" is the bytes C3 A9, octal 303 and 251. Each read is decoded by itself, so the lone first
// byte and the lone second byte each become U+FFFD, which is EF BF BD in UTF-8.
TEST(TerminalStream, SplitCharacterGivesTwoReplacements) {
  Driver d;
  // The second byte of "é" is printed only after the first "terminal-data" has arrived, so the
  // two bytes come in two reads.
  auto r = d.call("terminal_spawn",
                  args({{"shell", "sh"},
                        {"args", json::Array{"-c", "stty -echo; printf 'A\\303'; read x; "
                                                   "printf '\\251B'"}}}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(eventually(d, [&] { return output_of(d, 1).find('A') != std::string::npos; }));
  // The newline releases `read x`, so it may be sent only after 'A' was seen; sent earlier, both
  // bytes could arrive in one read. With `stty -echo` it is not echoed between the two replacement
  // characters.
  d.call("terminal_write", args({{"terminalId", 1}, {"data", "\n"}}));
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  // "B" stands in a literal of its own because a hex escape takes every hex digit that follows:
  // "\xBDB" would be read as one escape.
  EXPECT_NE(output_of(d, 1).find("A\xEF\xBF\xBD\xEF\xBF\xBD"
                                 "B"),
            std::string::npos);
}

TEST(TerminalStream, CwdAndEnvironmentRules) {
  TempDir home, work;
  Driver d({.env = {{"HOME", home.path().string()}}});
  // `pwd -P` prints the path with symbolic links resolved, so the expected paths must be resolved
  // too.
  const auto canon_home = std::filesystem::canonical(home.path()).string();
  const auto canon_work = std::filesystem::canonical(work.path()).string();
  // An existing directory is used as given; an empty, missing or non-directory `cwd` falls back to
  // HOME.
  struct Case {
    Value cwd;
    std::string want;
  } cases[] = {
      {work.path().string(), canon_work},
      {"", canon_home},
      {"/nonexistent/x", canon_home},
      {"/etc/passwd", canon_home},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto r = d.call(
        "terminal_spawn",
        args({{"shell", "/bin/sh"},
              {"args",
               json::Array{
                   "-c", "echo \"<$(pwd "
                         "-P)|$TERM|$COLORTERM|${TERM_PROGRAM_VERSION-none}|$TARN_E>\"; sleep 1"}},
              {"cwd", c.cwd},
              {"env", args({{"TARN_E", "e1"}, {"TERM", "dumb"}})}}));
    ASSERT_TRUE(r) << r.error();
    id = r->get<std::uint64_t>();
    // The caller's TERM replaces the default, while COLORTERM is still set by the core.
    // `${TERM_PROGRAM_VERSION-none}` prints "none" only if the variable is unset; an empty value
    // would print nothing.
    const std::string want = "<" + c.want + "|dumb|truecolor|none|e1>";
    EXPECT_TRUE(eventually(d, [&] { return output_of(d, id).find(want) != std::string::npos; }))
        << output_of(d, id) << " wanted " << want;
  }
}

// Threads of the core with that name (the sessions' readers and writers).
int core_threads(Driver& d, const std::string& name) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/task",
                                           std::filesystem::directory_options::none)) {
    // A thread that ends after the listing leaves `comm` empty and is not counted. Linux cuts
    // thread names to 15 characters, which "tarn-term-input" just fills; a longer `name` would
    // never match.
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}

// Live processes of the session `sid`.
int session_members(int sid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    // Only the entries of /proc with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // The program name stands in parentheses and may itself hold spaces or ')', so the fixed
    // fields start after the last one. "812 (sh) S 800 812 812" gives state S, parent 800, group
    // 812 and session 812. A process that has vanished leaves an empty line, finds no ')' and is
    // skipped.
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) ==
            4 &&
        session == sid && state != 'Z')
      ++n;
  }
  return n;
}

TEST(TerminalStream, WriteToAProgramThatNeverReadsAnswersAtOnce) {
  Driver d;
  ASSERT_EQ(out(d.call(
                "terminal_spawn",
                args({{"shell", "/bin/sh"},
                      {"args", json::Array{"-c", "stty raw -echo; echo ready; exec sleep 600"}}}))),
            "1");
  // "ready" is printed after stty, so raw mode is in force before any input is written. The `exec`
  // then turns the shell into sleep under the same pid, and nothing reads the terminal.
  ASSERT_TRUE(eventually(d, [&] { return output_of(d, 1).find("ready") != std::string::npos; }));
  const std::string chunk(16384, 'a');
  EXPECT_EQ(out(d.call("terminal_write", args({{"terminalId", 1}, {"data", chunk}}))), "null");
  EXPECT_EQ(out(d.call("terminal_write", args({{"terminalId", 1}, {"data", chunk}}))), "null");
  const auto pid = d.call("terminal_get_pid", args({{"terminalId", 1}}));
  ASSERT_TRUE(pid);
  // A UUID has 36 characters, and its JSON quotes make 38.
  EXPECT_EQ(out(d.call("uuid_v4")).size(), 38u); // any later command is answered
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 1}}))), "null");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 1)[0]), R"({"exit_code":0,"terminal_id":1})");
  // The pid was fetched before the kill, since the id is unknown afterwards. It doubles as the
  // session id because the spawned program leads its own session.
  const int sid = pid->get<int>();
  EXPECT_TRUE(eventually(d, [&] { return session_members(sid) == 0; }));
  EXPECT_TRUE(eventually(d, [&] {
    return core_threads(d, "tarn-term-input") == 0 && core_threads(d, "tarn-terminal") == 0;
  }));
  EXPECT_EQ(exits_of(d, 1).size(), 1u);
}

TEST(TerminalStream, ProgramKilledFromOutsideWhileInputWaits) {
  Driver d;
  ASSERT_EQ(out(d.call(
                "terminal_spawn",
                args({{"shell", "/bin/sh"},
                      {"args", json::Array{"-c", "stty raw -echo; echo ready; exec sleep 600"}}}))),
            "1");
  ASSERT_TRUE(eventually(d, [&] { return output_of(d, 1).find("ready") != std::string::npos; }));
  EXPECT_EQ(
      out(d.call("terminal_write", args({{"terminalId", 1}, {"data", std::string(65536, 'a')}}))),
      "null");
  const auto pid = d.call("terminal_get_pid", args({{"terminalId", 1}}));
  ASSERT_TRUE(pid);
  // Because of the `exec`, this pid is sleep itself, so the signal ends the program while the 64
  // KiB written above have no reader.
  ASSERT_EQ(::kill(pid->get<int>(), SIGKILL), 0);
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 1)[0]), R"({"exit_code":1,"terminal_id":1})");
  // Nothing of the session keeps running in the core, and it still answers.
  EXPECT_TRUE(eventually(d, [&] {
    return core_threads(d, "tarn-term-input") == 0 && core_threads(d, "tarn-terminal") == 0;
  }));
  EXPECT_EQ(out(d.call("terminal_write", args({{"terminalId", 1}, {"data", "x"}}))),
            "err:Terminal 1 not found");
  EXPECT_EQ(exits_of(d, 1).size(), 1u);
}

TEST(TerminalStream, KillEndsBackgroundJobs) {
  Driver d;
  ASSERT_EQ(
      out(d.call("terminal_spawn", args({{"shell", "/bin/bash"},
                                         {"args", json::Array{"--noprofile", "--norc", "-i"}}}))),
      "1");
  const int sid = d.call("terminal_get_pid", args({{"terminalId", 1}}))->get<int>();
  // The subshell exits at once and orphans sleep 601, so the shell does not list it as a job, yet
  // it stays in the session. The sum keeps the echoed command from matching "bg-2".
  d.call("terminal_write",
         args({{"terminalId", 1}, {"data", "sleep 600 & (sleep 601 &); echo bg-$((1+1))\n"}}));
  ASSERT_TRUE(eventually(d, [&] { return output_of(d, 1).find("bg-2") != std::string::npos; }));
  // The shell and both sleeps make three. Without this check, the later wait for zero members
  // could pass with no background job ever started.
  ASSERT_GE(session_members(sid), 3);
  EXPECT_EQ(out(d.call("terminal_kill", args({{"terminalId", 1}}))), "null");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  // Interactive bash gives each background job its own process group, so ending just the shell's
  // group would leave members behind.
  EXPECT_TRUE(eventually(d, [&] { return session_members(sid) == 0; }));
  EXPECT_EQ(exits_of(d, 1).size(), 1u);
}

} // namespace
} // namespace tarn::test
