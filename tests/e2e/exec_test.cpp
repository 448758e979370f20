// `exec` through the headless driver against real programs.
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Wraps brace-written pairs into a JSON object. It returns a Value, so calls nest: the `env` case
// below passes one such object inside another.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Folds both outcomes into one string, the answer's JSON text or "err:" and the error text, so one
// comparison checks success and content together. The expected texts list the members in
// alphabetical order.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

TEST(Exec, OutputsExitCodesAndTimeLimit) {
  Driver d;
  // The script writes to both streams and exits with a code other than 0. A failing program is
  // still a successful call: its code 3 is part of the answer, not an error.
  EXPECT_EQ(out(d.call("exec",
                       args({{"command", "sh"},
                             {"args", json::Array{"-c", "printf out; printf err >&2; exit 3"}}}))),
            R"({"exit_code":3,"stderr":"err","stdout":"out","timed_out":false})");
  // The shell kills itself, so there is no exit code of its own; the signal is reported as 128 + 9
  // = 137.
  EXPECT_EQ(
      out(d.call("exec", args({{"command", "sh"}, {"args", json::Array{"-c", "kill -9 $$"}}}))),
      R"({"exit_code":137,"stderr":"","stdout":"","timed_out":false})");
  // The limit of 200 ms passes long before the sleep of 5 s ends. The exit code is then null,
  // which tells a time-out from a program that ended by a signal.
  EXPECT_EQ(
      out(d.call("exec",
                 args({{"command", "sleep"}, {"args", json::Array{"5"}}, {"timeoutMs", 200}}))),
      R"({"exit_code":null,"stderr":"","stdout":"","timed_out":true})");
  // Invalid UTF-8 is replaced, not dropped.
  EXPECT_EQ(out(d.call("exec", args({{"command", "printf"}, {"args", json::Array{"\\377ok"}}}))),
            "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"\xEF\xBF\xBDok\",\"timed_out\":false}");
  // Arguments arrive as they are: nothing is run by a shell.
  TempDir dir;
  // printf repeats its format for each remaining argument, so the bars show where each one ended:
  // "a b" stayed whole, and the quote and backticks came through untouched.
  EXPECT_EQ(
      out(d.call("exec", args({{"command", "printf"},
                               {"args", json::Array{"%s|", "a b", "$(touch pwned)", "`x`", "it's"}},
                               {"cwd", dir.path().string()}}))),
      R"({"exit_code":0,"stderr":"","stdout":"a b|$(touch pwned)|`x`|it's|","timed_out":false})");
  // The command's working folder was `dir`, so a shell expanding the substitution would have
  // created the file here.
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // Standard input is the null device, never the command channel.
  EXPECT_EQ(out(d.call("exec", args({{"command", "cat"}, {"args", json::Array{}}}))),
            R"({"exit_code":0,"stderr":"","stdout":"","timed_out":false})");
  // The inner sh expands the variable from its own environment, so "v" shows that `env` reached
  // the process.
  EXPECT_EQ(out(d.call("exec", args({{"command", "sh"},
                                     {"args", json::Array{"-c", "printf %s \"$TARN_X\""}},
                                     {"env", args({{"TARN_X", "v"}})}}))),
            R"({"exit_code":0,"stderr":"","stdout":"v","timed_out":false})");
}

TEST(Exec, LeftoverProcessHoldingThePipesDoesNotHang) {
  Driver d;
  // The subshell inherits standard output and keeps it open for 3 s, past the limit of 300 ms.
  // Waiting for end of file alone would therefore outlast the killed command. What was printed
  // before the limit is still returned.
  EXPECT_EQ(
      out(d.call("exec",
                 args({{"command", "sh"},
                       {"args", json::Array{"-c", "printf early; (sleep 3) & exec sleep 100"}},
                       {"timeoutMs", 300}}))),
      R"({"exit_code":null,"stderr":"","stdout":"early","timed_out":true})");
}

TEST(Exec, LargeOutput) {
  Driver d;
  // Both amounts are far beyond a pipe's buffer. The shell ends only after standard error is
  // drained, so a reader that first waited for the end of standard output would deadlock with it.
  auto r = d.call(
      "exec", args({{"command", "sh"},
                    {"args", json::Array{"-c", "yes 'a line of text' | head -c 20000000; "
                                               "head -c 1000000 /dev/zero | tr '\\0' e >&2"}}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"].get<std::string>().size(), 20000000u);
  EXPECT_EQ((*r)["stderr"].get<std::string>(), std::string(1000000, 'e'));
}

// Output larger than the memory the core may take fails the command, and the core goes on: the
// core runs under an address-space limit of its present size plus 1 GiB, and the output is
// 1.5 GB.
TEST(Exec, OutputPastMemoryFailsTheCommandOnly) {
  Driver d;
  ASSERT_TRUE(d.call("uuid_v4")); // started up
  // VmSize is in KiB, hence the shift by 10 to get bytes. The output of 1,500,000,000 bytes is
  // more than the 1,073,741,824 bytes of room the limit leaves.
  const long size_kib = proc_status_kib(d.pid(), "VmSize");
  ASSERT_GT(size_kib, 0);
  const rlim_t limit = (static_cast<rlim_t>(size_kib) << 10) + (rlim_t{1} << 30);
  const rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &lowered, nullptr), 0);
  EXPECT_EQ(
      out(d.call("exec",
                 args({{"command", "sh"},
                       {"args", json::Array{"-c", "head -c 1500000000 /dev/zero | tr '\\0' y"}},
                       {"timeoutMs", 600000}}))),
      "err:Process error: Cannot allocate memory (os error 12)");
  // An answer from the same process, and then exit code 0, show that the failed allocation ended
  // neither the core nor its command channel.
  auto next = d.call("uuid_v4");
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(d.close(), 0);
}

TEST(Exec, Errors) {
  Driver d;
  EXPECT_EQ(out(d.call("exec", args({{"command", "nope-x"}, {"args", json::Array{}}}))),
            "err:Failed to spawn 'nope-x': No such file or directory (os error 2)");
  // The program exists here and the folder does not, yet the error has the same form and names the
  // program, not the folder.
  EXPECT_EQ(
      out(d.call("exec",
                 args({{"command", "pwd"}, {"args", json::Array{}}, {"cwd", "/nonexistent"}}))),
      "err:Failed to spawn 'pwd': No such file or directory (os error 2)");
  // A missing `args` is refused while the arguments are read, so `true` is not run; an empty list
  // has to be given explicitly, as above.
  EXPECT_EQ(out(d.call("exec", args({{"command", "true"}}))),
            "err:invalid args `args` for command `exec`: command exec missing required key args");
}

} // namespace
} // namespace tarn::test
