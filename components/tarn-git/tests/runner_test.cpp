// The runner's outcome rules, with a test-only program standing in for git on PATH: real git
// cannot be made to print these bytes or exit this way on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarn/git/runner.hpp"
#include "tarn/git/status.hpp"

namespace tarn::git {
namespace {

namespace fs = std::filesystem;

// Puts a "git" script that runs `body` first on PATH for the test's lifetime.
class FakeGit {
public:
  explicit FakeGit(const std::string& body) {
    dir_ = fs::temp_directory_path() /
           ("tarn-fake-git-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "git") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeGit() {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string old_path_;
};

std::string error_text(const Result<std::string>& r) {
  return r ? "<ok>" : r.error().message();
}

TEST(GitRunner, FailureAndOutputRules) {
  struct Case {
    std::string script;
    std::string want; // "ok:" + output, or the error text
  };
  const std::vector<Case> cases = {
      {"exit 1", "git command failed: "},
      {"printf '  line one\\nline two\\n' >&2; exit 128", "git command failed: line one\nline two"},
      {"printf 'bad \\377 byte\\n' >&2; exit 2", "git command failed: bad \xEF\xBF\xBD byte"},
      {"printf 'main\\n'", "ok:main\n"},
      {"printf '0123456789\\377'", "git output not valid UTF-8: invalid utf-8 sequence of 1 bytes "
                                   "from index 10"},
      {"printf 'abcd\\303'", "git output not valid UTF-8: incomplete utf-8 byte sequence from "
                             "index 4"},
      {"printf 'warn\\n' >&2; printf 'out'", "ok:out"},
  };
  for (const auto& c : cases) {
    FakeGit fake(c.script);
    auto r = run_git(fake.dir().string(), {"status"});
    EXPECT_EQ(r ? "ok:" + *r : error_text(r), c.want) << c.script;
  }
}

TEST(GitRunner, ArgumentsEnvironmentAndStandardInput) {
  // Each argument arrives whole; the locale is C; LANGUAGE is unset; stdin is empty; there is
  // no controlling terminal.
  FakeGit fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; "
               "echo \"LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-unset}\"; "
               "cat; echo \"stdin-done\"; "
               "if (: </dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi");
  setenv("LANGUAGE", "de", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto r = run_git(fake.dir().string(), {"a b", "", "-n", "x;y"}, Config::user);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "[a b][][-n][x;y]\nLC_ALL=C LANGUAGE=unset\nstdin-done\nno-tty\n");
}

// A pinned run puts the presentation keys before the caller's words and the colour and
// external-diff flags right behind the subcommand, ahead of any "--"; a user run passes the
// words alone.
TEST(GitRunner, PinnedCommandLines) {
  std::string pins;
  for (std::string_view key : pinned_keys())
    pins += "[-c][" + std::string(key) + "]";
  struct Case {
    Args args;
    std::string want; // after the pins
  };
  const std::vector<Case> cases = {
      {{"diff", "--staged", "--", "f"}, "[diff][--no-color][--no-ext-diff][--staged][--][f]"},
      {{"log", "--format=%H", "-5"}, "[log][--no-color][--no-ext-diff][--format=%H][-5]"},
      {{"show", "HEAD:f"}, "[show][--no-color][--no-ext-diff][HEAD:f]"},
      {{"branch", "-a"}, "[branch][--no-color][-a]"},
      {{"tag", "-l", "x"}, "[tag][--no-color][-l][x]"},
      {{"stash", "list", "--format=%gd"}, "[stash][list][--no-color][--no-ext-diff][--format=%gd]"},
      {{"stash", "push", "-m", "list"}, "[stash][push][-m][list]"},
      {{"stash"}, "[stash]"},
      {{"status", "--porcelain=v2"}, "[status][--porcelain=v2]"},
      {{"-c", "core.hooksPath=/dev/null", "checkout"}, "[-c][core.hooksPath=/dev/null][checkout]"},
      {{"-c", "x.y=1", "log"}, "[-c][x.y=1][log][--no-color][--no-ext-diff]"},
      {{}, ""},
  };
  FakeGit fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  for (const auto& c : cases) {
    auto pinned = run_git(fake.dir().string(), c.args);
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_EQ(*pinned, pins + c.want) << c.want;
    std::string plain;
    for (const auto& a : c.args)
      plain += "[" + a + "]";
    EXPECT_EQ(run_git(fake.dir().string(), c.args, Config::user).value_or("<err>"), plain);
  }
  EXPECT_THAT(pins, ::testing::HasSubstr("[-c][column.ui=never]"));
}

TEST(GitRunner, LargeOutputOnBothStreams) {
  // Two megabytes on each stream: reading one to its end first would stall git on the other.
  FakeGit fake(
      "head -c 2097152 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr '\\0' o");
  auto r = run_raw(fake.dir().string(), Args{"x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 2097152u);
  EXPECT_EQ(r->err.size(), 2097152u);
}

TEST(GitRunner, StartFailures) {
  auto missing = run_git("/nonexistent/dir", {"status"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GitError::Kind::Spawn);
  EXPECT_EQ(missing.error().message(),
            "failed to execute git: No such file or directory (os error 2)");
  const std::string old = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto no_git = run_git(".", {"status"});
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().message(),
            "failed to execute git: No such file or directory (os error 2)");
  EXPECT_FALSE(is_repo("/nonexistent/dir"));
}

// Git would get an argument or folder cut at a NUL: it is never started.
TEST(GitRunner, NulInAnyArgumentOrTheFolderIsARefusedStart) {
  using namespace std::string_literals;
  FakeGit fake("touch ran");
  const std::string dir = fake.dir().string();
  for (const auto& [folder, args] : std::vector<std::pair<std::string, Args>>{
           {dir, {"x\0"s}},
           {dir, {"config", "core.fsmonitor\0"s, "touch ran"}},
           {dir + "\0/sub"s, {"status"}}}) {
    auto r = run_git(folder, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GitError::Kind::Spawn);
    EXPECT_EQ(r.error().message(), "failed to execute git: nul byte found in provided data");
  }
  EXPECT_FALSE(fs::exists(fake.dir() / "ran"));
  ASSERT_TRUE(run_raw(dir, Args{"x"}));
  EXPECT_TRUE(fs::exists(fake.dir() / "ran")); // the fake runs when nothing is cut
}

} // namespace
} // namespace tarn::git
