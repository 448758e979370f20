// The guarded pass-through commands, content readers, clone and init through the headless
// driver, against real repositories and real remotes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

using gitfx::error_of;
using gitfx::GitWorld;
namespace fs = std::filesystem;

// Dereferences the parse result without a check, so the text must be valid JSON.
json::Value A(std::string_view text) {
  return *json::parse(text);
}

// Each test gets its own GitWorld and a Driver configured from it. Commands go through d, while
// w.git runs git directly to prepare a state or to supply the reference answer.
class GitPassthroughTest : public ::testing::Test {
protected:
  // w has to be declared before d: members are initialised in this order, and d's initialiser
  // reads w.driver_options().
  GitWorld w;
  Driver d{w.driver_options()};

  // A failed call is recorded but does not stop the test: the caller gets a null value. A
  // comparison with json::Value() can then still match, but the EXPECT has already failed the
  // test.
  json::Value ok(const std::string& cmd, const std::string& args) {
    auto r = d.call(cmd, A(args));
    EXPECT_TRUE(r) << cmd << ": " << error_of(r);
    return r ? *r : json::Value();
  }
  // Returns an object left open, such as {"path":"/tmp/r", so the caller must append more members
  // or just "}". The path goes in unescaped and must hold no quote or backslash.
  static std::string pj(const fs::path& p) { return R"({"path":")" + p.string() + "\""; }
};

TEST_F(GitPassthroughTest, RunShowAndDiff) {
  auto repo = w.repo("r", {{"bin", std::string("\n\xFF", 2)}, {"empty", ""}, {"t", "1\n"}});
  const std::string p = pj(repo);
  // Content comes back as an array of byte numbers, so the byte 0xFF, which no UTF-8 text can
  // hold, survives as 255. An empty file gives an empty array, not null.
  EXPECT_EQ(ok("git_show", p + R"(,"file":"bin"})"), A("[10,255]"));
  EXPECT_EQ(ok("git_show", p + R"(,"file":"empty"})"), json::Array{});
  EXPECT_THAT(error_of(d.call("git_show", A(p + R"(,"file":"nope"})"))),
              ::testing::StartsWith("Git error: git command failed: git show error: fatal: "));
  // git_run replies with text, so the same blob fails here: the newline at index 0 is valid and
  // the byte at index 1 is not.
  EXPECT_EQ(
      error_of(d.call("git_run", A(p + R"(,"args":["show","HEAD:bin"]})"))),
      "Git error: git output not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(ok("git_run", p + R"(,"args":["log","--format=%s"]})"), "initial\n");
  // These pass the guard: git itself runs and answers.
  EXPECT_EQ(error_of(d.call("git_run", A(p + R"(,"args":["log","--execute"]})"))),
            "Git error: git command failed: fatal: unrecognized argument: --execute");
  // After the subcommand, -c is read as one of status's own switches, unlike clone's -c in the
  // refused forms below.
  EXPECT_THAT(error_of(d.call("git_run", A(p + R"(,"args":["status","-cfoo"]})"))),
              ::testing::StartsWith("Git error: git command failed: error: unknown switch `c'"));
  // Refused forms create nothing.
  for (auto args : {R"(["fetch","--upload-pa=touch x"])",
                    R"(["clone","-cprotocol.ext.allow=always","ext::sh -c touch% x","d"])",
                    R"(["show","--output=f","HEAD"])"})
    EXPECT_THAT(error_of(d.call("git_run", A(p + R"(,"args":)" + args + "}"))),
                ::testing::StartsWith("Git error: git command failed: git flag '"));
  // x is what the two touch commands would create, d is the clone's destination and f is the
  // --output file.
  EXPECT_FALSE(fs::exists(repo / "x") || fs::exists(repo / "d") || fs::exists(repo / "f"));

  write_file(repo / "t", "2\n");
  EXPECT_THAT(ok("git_diff", p + R"(,"staged":false})").get<std::string>(),
              ::testing::HasSubstr("-1\n+2\n"));
  // Nothing is staged yet, so index and HEAD agree. After the add below the two views swap: the
  // unstaged diff is empty and the staged one carries the change.
  EXPECT_EQ(ok("git_diff", p + R"(,"staged":true})"), "");
  w.git(repo, {"add", "t"});
  EXPECT_EQ(ok("git_diff", p + R"(,"staged":false,"file":"t"})"), "");
  EXPECT_THAT(ok("git_diff", p + R"(,"staged":true})").get<std::string>(),
              ::testing::HasSubstr("+2\n"));
  EXPECT_EQ(ok("git_diff", p + R"(,"staged":true,"file":"t"})"),
            w.git(repo, {"diff", "--staged", "--", "t"}).out);
  // staged has no default: leaving it out is an argument error, reported without the "Git error"
  // prefix.
  EXPECT_EQ(error_of(d.call("git_diff", A(p + R"(,"file":"t"})"))),
            "invalid args `staged` for command `git_diff`: command git_diff missing required key "
            "staged");
}

TEST_F(GitPassthroughTest, Init) {
  // The directory must exist beforehand. Otherwise starting git fails, which reads differently
  // from git running and reporting an error.
  EXPECT_THAT(error_of(d.call("git_init", A(pj(w.root() / "missing") + "}"))),
              ::testing::StartsWith("Git error: failed to execute git: "));
  auto repo = w.repo("r", {{"a", "1\n"}});
  // Running init on an existing repository succeeds with the same null reply as a new one.
  EXPECT_EQ(ok("git_init", pj(repo) + "}"), json::Value());
  fs::create_directories(w.root() / "new");
  EXPECT_EQ(ok("git_init", pj(w.root() / "new") + "}"), json::Value());
  EXPECT_TRUE(fs::exists(w.root() / "new/.git/HEAD"));
}

TEST_F(GitPassthroughTest, CloneSchemesDestinationsAndHooks) {
  // A template hook that would leave a marker if any checkout hook ran.
  const fs::path marker = w.root() / "hook-ran";
  write_file(w.home() / "template/hooks/post-checkout",
             "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // Git skips hooks that are not executable, so without this the marker could never appear.
  fs::permissions(w.home() / "template/hooks/post-checkout", fs::perms::owner_all);
  const fs::path srv = w.root() / "srv";
  fs::create_directories(srv);
  auto seed = w.repo("seed", {{"a.txt", "a\n"}});
  w.git(srv, {"clone", "-q", "--bare", seed.string(), "r.git"});
  w.git(srv / "r.git", {"config", "http.receivepack", "true"});
  // Clones made after this setting copy the template, hook included, into their .git/hooks.
  w.git(w.root(), {"config", "--global", "init.templateDir", (w.home() / "template").string()});
  // The fixture works: a plain clone runs the hook.
  w.git(w.root(), {"clone", "-q", (srv / "r.git").string(), "plain"});
  // Fatal on purpose: if the hook cannot fire here, the later checks for an absent marker prove
  // nothing.
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  // Builds the arguments as an object instead of JSON text, so a URL with a backslash, such as
  // C:\x, needs no escaping.
  auto clone = [&](const std::string& url, const std::string& dest) {
    json::Object a;
    a.emplace("url", url);
    a.emplace("path", dest);
    return d.call("git_clone", a);
  };
  EXPECT_EQ(error_of(clone("file://" + (srv / "r.git").string(), (w.root() / "f").string())),
            "git clone: blocked URL scheme 'file'");
  // A drive letter parses as a one-letter scheme and is reported in lower case.
  EXPECT_EQ(error_of(clone("C:\\x", (w.root() / "c").string())),
            "git clone: blocked URL scheme 'c'");
  EXPECT_EQ(error_of(clone("ext::sh -c touch% x", (w.root() / "e").string())),
            "git clone: blocked URL scheme 'ext'");
  EXPECT_EQ(error_of(clone((srv / "r.git").string(), "a/../b")),
            "Git error: git command failed: clone destination must not contain '..'");
  EXPECT_FALSE(fs::exists(w.root() / "f") || fs::exists(w.root() / "c") ||
               fs::exists(w.root() / "e"));

  // A plain path does not parse as a URL: cloned, checked out, no hook ran.
  const fs::path dest = w.root() / "by-path";
  EXPECT_EQ(clone((srv / "r.git").string(), dest.string()), json::Value());
  EXPECT_EQ(read_file(dest / "a.txt"), "a\n");
  // The hook was installed, so the absent marker means it did not run, not that it was missing.
  EXPECT_TRUE(fs::exists(dest / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(error_of(clone((srv / "r.git").string(), dest.string())),
              ::testing::StartsWith("Git error: git command failed: git clone error: fatal: "
                                    "destination path"));

  gitfx::GitDaemon daemon(srv);
  EXPECT_EQ(clone(daemon.url("r.git"), (w.root() / "over-git").string()), json::Value());
  EXPECT_EQ(read_file(w.root() / "over-git/a.txt"), "a\n");
  gitfx::GitHttp http(srv);
  EXPECT_EQ(clone(http.url("r.git"), (w.root() / "over-http").string()), json::Value());
  EXPECT_EQ(read_file(w.root() / "over-http/a.txt"), "a\n");
  // The parser lower-cases the scheme for the check; git gets the text as typed and has no
  // "remote-HTTPS" helper.
  std::string upper = http.url("r.git");
  upper.replace(0, 4, "HTTPS");
  EXPECT_THAT(error_of(clone(upper, (w.root() / "upper").string())),
              ::testing::StartsWith("Git error: git command failed: git clone error: "));
  // Checked again at the end to cover the clones over the git and http transports too.
  EXPECT_FALSE(fs::exists(marker));
}

} // namespace
} // namespace tarn::test
