// run_command and the git tools through the dispatcher: real programs, real git repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/agent/tools/command_tools.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Fixture that sends calls through the dispatcher, as JSON text, against a workspace in a
// temporary folder. The root is made canonical because refusals and pwd print the resolved path,
// which the expected texts are built from.
class ToolCommand : public ::testing::Test {
protected:
  ToolCommand() : root_(fs::canonical(dir_.path())), ctx_(root_.string()) {}

  ToolAnswer call(std::string_view name, const json::Value& args) {
    return execute_agent_tool(name, json::to_string(args), ctx_);
  }
  ToolAnswer sh(const std::string& script) {
    // The shell is named explicitly because run_command starts one program with its arguments and
    // does not interpret shell syntax itself.
    return call("run_command",
                json::Object{{"command", "sh"}, {"args", json::Array{"-c", script}}});
  }
  // Prepares repositories by running git directly, not through the tool under test. The identity
  // is passed on the command line so that commits work on a machine without a git configuration. A
  // failed ASSERT leaves only this helper, not the calling test.
  void git(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = process::run({.program = "git", .args = all, .cwd = cwd.string()});
    ASSERT_TRUE(r && r->status && r->status->success()) << (r ? r->stderr_bytes : r.error());
  }
  std::string jail(const std::string& given) {
    return "JAIL: " + given + " nằm ngoài workspace " + root_.string() +
           " — tool chỉ được chạm file trong workspace.";
  }

  // Members are initialised in the order declared: the folder must exist before root_ resolves it,
  // and ctx_ is built from root_.
  test::TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

TEST_F(ToolCommand, OutputStreamsAndExitLines) {
  // An answer is standard output, then "\n[stderr]\n" and standard error unless that is blank,
  // then a line for a non-zero exit or a signal. The first case gives "A" + "\n[stderr]\nB" +
  // "\n[exit 1]"; in the third, standard error is only white space and is left out. A byte that is
  // not UTF-8 becomes U+FFFD.
  const struct {
    const char* script;
    std::string want;
  } cases[] = {
      {"printf A; printf B >&2; exit 1", "A\n[stderr]\nB\n[exit 1]"},
      {"echo one line", "one line\n"},
      {"printf ' \\n\\t' >&2; exit 3", "\n[exit 3]"},
      {"printf 'only err\\n' >&2", "\n[stderr]\nonly err\n"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD"
                           "b"},
      {"kill -9 $$", "\n[signal 9]"},
      {"cat; echo end", "end\n"}, // standard input is empty
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.script;
  }
}

TEST_F(ToolCommand, ArgumentsFolderAndStartFailures) {
  fs::create_directories(root_ / "sub");
  EXPECT_EQ(*call("run_command", json::Object{{"command", "pwd"}, {"cwd", "sub"}}),
            (root_ / "sub").string() + "\n");
  // The number 1 is dropped because only strings are passed on; printf then reuses its format for
  // each of the two left, giving "a-" and "b-".
  EXPECT_EQ(*call("run_command",
                  json::Object{{"command", "printf"}, {"args", json::Array{"%s-", "a", 1, "b"}}}),
            "a-b-");
  // The cwd is checked before anything runs.
  EXPECT_EQ(call("run_command", json::Object{{"command", "touch"},
                                             {"args", json::Array{"marker"}},
                                             {"cwd", "sub/../.."}})
                .error(),
            jail("sub/../.."));
  // "sub/../.." leads to the parent of the root, so the marker is looked for there as well as in
  // the root.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "marker"));
  EXPECT_FALSE(fs::exists(root_ / "marker"));

  // Written without the execute bit, so starting it is refused with error 13.
  test::write_file(root_ / "noexec.sh", "#!/bin/sh\necho hi\n");
  // These calls fail before a program runs, so the answer is an error and not a text with an exit
  // line. "echo hi" is looked up as one program name, and a cwd inside the root that does not
  // exist gives error 2 just like a missing program.
  const struct {
    json::Value args;
    std::string error;
  } failures[] = {
      {json::Object{}, "No such file or directory (os error 2)"},
      {json::Object{{"command", "echo hi"}}, "No such file or directory (os error 2)"},
      {json::Object{{"command", "./noexec.sh"}}, "Permission denied (os error 13)"},
      {json::Object{{"command", "true"}, {"cwd", "missing"}},
       "No such file or directory (os error 2)"},
  };
  for (const auto& f : failures) {
    auto r = call("run_command", f.args);
    ASSERT_FALSE(r) << json::to_string(f.args) << " gave " << *r;
    EXPECT_EQ(r.error(), f.error);
  }
}

TEST_F(ToolCommand, LongOutputIsCutAndBothPipesDrain) {
  // Both streams far beyond a pipe's buffer: the child never stalls.
  auto r = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(r) << r.error();
  // Standard output alone uses up the 24,000 characters, so nothing of standard error is left, not
  // even its heading.
  EXPECT_EQ(*r, std::string(24'000, 'a') + "\n…(đã cắt bớt)");
  // Standard error is judged blank on all of it, not just on the part kept.
  auto late = sh("head -c 30000 /dev/zero | tr '\\0' ' ' >&2; printf x >&2");
  ASSERT_TRUE(late) << late.error();
  // The heading "\n[stderr]\n" takes 10 of the 24,000 characters, which leaves 23,990 spaces. The
  // x at position 30,001 is cut away but still makes the stream count as not blank.
  EXPECT_EQ(*late, "\n[stderr]\n" + std::string(23'990, ' ') + "\n…(đã cắt bớt)");
}

TEST_F(ToolCommand, TimeLimitKillsTheTree) {
  // Called directly to set a limit of one second. The background sleep inherits the output pipes,
  // so ending only the shell would leave them open for up to 30 seconds.
  auto r = run_command_tool("sh", {"-c", "printf started; sleep 30 & sleep 30"}, root_,
                            std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error();
  // Output written before the limit is kept, and the timeout line stands where the exit line would
  // be.
  EXPECT_EQ(*r, "started\n[timeout after 1 s]");
}

TEST_F(ToolCommand, GitStatusAndDiff) {
  auto outside = call("git_status", json::Object());
  ASSERT_TRUE(outside) << outside.error();
  // Git's own message ends with a newline and the exit line starts with one, hence the blank line
  // between them.
  EXPECT_EQ(*outside, "\n[stderr]\nfatal: not a git repository (or any of the parent "
                      "directories): .git\n\n[exit 128]");

  // Naming the branch keeps the "## main" line the same whatever default branch git is set up
  // with.
  git({"init", "-q", "-b", "main"}, root_);
  // A name starting with a dash shows that git_diff hands it to git as a path; taken as an option,
  // it would fail.
  test::write_file(root_ / "-dash.txt", "one\n");
  test::write_file(root_ / "other.txt", "one\n");
  git({"add", "--", "-dash.txt", "other.txt"}, root_);
  git({"commit", "-qm", "first"}, root_);
  test::write_file(root_ / "-dash.txt", "two\n");
  test::write_file(root_ / "other.txt", "two\n");
  test::write_file(root_ / "new.txt", "");

  EXPECT_EQ(*call("git_status", json::Object()),
            "## main\n M -dash.txt\n M other.txt\n?? new.txt\n");
  auto diff = call("git_diff", json::Object{{"file", "-dash.txt"}});
  ASSERT_TRUE(diff) << diff.error();
  // Only the part from the file name on is compared, because the lines before it hold object
  // hashes.
  EXPECT_NE(diff->find("+++ b/-dash.txt\n@@ -1 +1 @@\n-one\n+two\n"), std::string::npos) << *diff;
  EXPECT_EQ(diff->find("other.txt"), std::string::npos);
  auto all = call("git_diff", json::Object());
  EXPECT_NE(all->find("other.txt"), std::string::npos);
  // The "path" argument is held to the workspace as well, and is refused before any diff is given.
  EXPECT_EQ(call("git_diff", json::Object{{"path", "/"}}).error(), jail("/"));
}

} // namespace
} // namespace tarn::agent
