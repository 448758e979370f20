// Remotes, fetch, pull and push through the headless driver against real remotes (a bare
// repository on disk, git daemon, git http-backend behind a CGI server), and merge, rebase and
// cherry-pick with real conflicts.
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

// The text must be valid JSON, since the parse result is dereferenced without a check. Arguments
// and expected answers both go through here, so answers are compared as parsed values and the
// spacing of a literal does not matter.
json::Value A(std::string_view text) {
  return *json::parse(text);
}

// Does not derive from a gtest class, so it can be combined with either Test or TestWithParam
// without bringing in a second Test base.
class GitSyncBase {
protected:
  // Must stay declared before the driver: the driver's options are read from it, and on teardown
  // the driver goes first, while the temporary folders still exist.
  GitWorld w;
  Driver d{w.driver_options()};

  // A failed call records a non-fatal failure and yields a null value, so the test runs on.
  // Commands whose proper answer is null are still told apart from errors by the check in here.
  json::Value ok(const std::string& cmd, const std::string& args) {
    auto r = d.call(cmd, A(args));
    EXPECT_TRUE(r) << cmd << ": " << error_of(r);
    return r ? *r : json::Value();
  }
  // Leaves the JSON object open, as in {"path":"/x", so that each caller appends further fields
  // and the closing brace. The path is inserted unescaped and so must hold no quotes or
  // backslashes.
  static std::string pj(const fs::path& p) { return R"({"path":")" + p.string() + "\""; }
};

enum class Transport { disk, daemon, http };

class GitSyncTest : public GitSyncBase, public ::testing::TestWithParam<Transport> {
protected:
  fs::path srv = w.root() / "srv";
  // At most one of these two is set, by make_origin. As members of the derived class they are
  // destroyed before the base's folders, so a server stops before the repositories it serves are
  // deleted.
  std::unique_ptr<gitfx::GitDaemon> daemon;
  std::unique_ptr<gitfx::GitHttp> http;

  // A bare origin with files a.txt and b.txt on main, and its URL for the transport.
  std::string make_origin() {
    fs::create_directories(srv);
    w.git(srv, {"init", "-q", "--bare", "origin.git"});
    // git http-backend refuses pushes from unauthenticated clients unless this is set, and the
    // test gateway passes no user name.
    w.git(srv / "origin.git", {"config", "http.receivepack", "true"});
    auto seed = w.repo("seed", {{"a.txt", "a1\na2\na3\n"}, {"b.txt", "b1\nb2\nb3\n"}});
    // Seeded through the disk path before any server starts, so each transport begins with the
    // same history.
    w.git(seed, {"push", "-q", (srv / "origin.git").string(), "main"});
    switch (GetParam()) {
    case Transport::disk:
      return (srv / "origin.git").string();
    case Transport::daemon:
      daemon = std::make_unique<gitfx::GitDaemon>(srv);
      return daemon->url("origin.git");
    case Transport::http:
      http = std::make_unique<gitfx::GitHttp>(srv);
      return http->url("origin.git");
    }
    return {};
  }
  // Cloning also makes main track origin/main, which the pulls that name no remote depend on.
  fs::path clone(const std::string& url, const std::string& name) {
    w.git(w.root(), {"clone", "-q", url, name});
    return w.root() / name;
  }
};

TEST_P(GitSyncTest, FetchPullAndPushOutcomes) {
  const std::string url = make_origin();
  auto a = clone(url, "a"), b = clone(url, "b");
  const std::string pa = pj(a);

  // Fast-forward pull after the other clone pushed.
  w.commit(b, {{"c.txt", "c\n"}}, "from b");
  w.git(b, {"push", "-q", "origin", "main"});
  // A plain fetch answers with an empty string and moves only origin/main. Local main stays one
  // commit behind, which leaves the next pull something to fast-forward.
  EXPECT_EQ(ok("git_fetch", pa + "}"), "");
  EXPECT_EQ(w.git_out(a, {"rev-parse", "origin/main"}), w.git_out(b, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ok("git_pull_detailed", pa + R"(,"rebase":false})"),
            A(R"({"success":true,"conflicts":[],"fast_forward":true,"merge_commit":null})"));

  // Push of a new branch.
  w.git(a, {"checkout", "-q", "-b", "topic"});
  w.commit(a, {{"t.txt", "t\n"}}, "topic");
  EXPECT_EQ(ok("git_push_detailed", pa + R"(,"force":false})"),
            A(R"({"success":true,"rejected":[],"new_branch":true})"));
  // The same push again: topic now exists on the remote, so it no longer counts as new.
  EXPECT_EQ(ok("git_push_detailed", pa + R"(,"force":false})")["new_branch"], false);
  // The pulls below act on the checked-out branch, so main has to be current again.
  w.git(a, {"checkout", "-q", "main"});

  // The remote moved ahead: the push is rejected ("fetch first").
  w.commit(b, {{"d.txt", "d\n"}}, "b ahead");
  w.git(b, {"push", "-q", "origin", "main"});
  // Not fetched first on purpose: git says "fetch first" only when the remote's commit is unknown
  // locally. The two sides add different files, so the later merge is clean.
  w.commit(a, {{"e.txt", "e\n"}}, "a diverges");
  auto rejected =
      ok("git_push_detailed", pa + R"(,"remote":"origin","branch":"main","force":false})");
  EXPECT_EQ(rejected["success"], false);
  EXPECT_EQ(rejected["new_branch"], false);
  ASSERT_GE(rejected["rejected"].size(), 1u);
  EXPECT_EQ(rejected["rejected"][0], "! [rejected]        main -> main (fetch first)");

  // A divergent pull makes a merge commit.
  auto merged = ok("git_pull_detailed", pa + R"(,"rebase":false})");
  EXPECT_EQ(merged["success"], true);
  EXPECT_EQ(merged["fast_forward"], false);
  EXPECT_EQ(merged["merge_commit"], w.git_out(a, {"rev-parse", "HEAD"}));
  // Exactly one merge, because the earlier pull was a fast-forward and created none.
  EXPECT_EQ(w.git_out(a, {"rev-list", "--count", "--merges", "HEAD"}), "1");
  // Nothing to bring in: not a fast-forward, HEAD as the merge commit.
  auto up_to_date = ok("git_pull_detailed", pa + R"(,"rebase":false})");
  EXPECT_EQ(up_to_date["merge_commit"], w.git_out(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ok("git_push", pa + R"(,"remote":"origin","branch":"main"})"), "");

  // Both sides change the same lines of two files: the pull stops with both conflicted.
  w.git(b, {"pull", "-q", "--no-rebase", "origin", "main"});
  w.commit(b, {{"a.txt", "B\na2\na3\n"}, {"b.txt", "B\nb2\nb3\n"}}, "b edits");
  w.git(b, {"push", "-q", "origin", "main"});
  w.commit(a, {{"a.txt", "A\na2\na3\n"}, {"b.txt", "A\nb2\nb3\n"}}, "a edits");
  EXPECT_EQ(
      ok("git_pull_detailed", pa + R"(,"rebase":false})"),
      A(R"({"success":false,"conflicts":["a.txt","b.txt"],"fast_forward":false,"merge_commit":null})"));
  // An unfinished merge would make the next pull fail for that reason before the unknown remote
  // was tried.
  w.git(a, {"merge", "--abort"});

  // An unknown remote: a failure without conflicts, git's message not passed on.
  EXPECT_EQ(ok("git_pull_detailed", pa + R"(,"remote":"nowhere","rebase":false})"),
            A(R"({"success":false,"conflicts":[],"fast_forward":false,"merge_commit":null})"));
  // The plain pull, unlike the detailed one, does hand on git's message.
  EXPECT_THAT(
      error_of(d.call("git_pull", A(pa + R"(,"remote":"nowhere"})"))),
      ::testing::StartsWith("Git error: git command failed: fatal: 'nowhere' does not appear"));
  EXPECT_EQ(ok("git_fetch_all", pa + "}"), json::Value());
}

INSTANTIATE_TEST_SUITE_P(Remotes, GitSyncTest,
                         ::testing::Values(Transport::disk, Transport::daemon, Transport::http),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test name, so a failure
                           // shows its transport.
                           return info.param == Transport::disk     ? std::string("disk")
                                  : info.param == Transport::daemon ? std::string("daemon")
                                                                    : std::string("http");
                         });

class GitLocalTest : public GitSyncBase, public ::testing::Test {};

TEST_F(GitLocalTest, RemoteListings) {
  auto repo = w.repo("r", {{"a", "1\n"}});
  const std::string p = pj(repo);
  EXPECT_EQ(ok("git_remote_list", p + "}"), json::Array{});
  EXPECT_EQ(ok("git_get_remotes", p + "}"), json::Array{});
  w.git(repo, {"remote", "add", "origin", "/srv/o.git"});
  // One remote gives two rows here, fetch and push, while git_get_remotes folds them into one
  // entry.
  EXPECT_EQ(ok("git_remote_list", p + "}"),
            A(R"([{"name":"origin","url":"/srv/o.git","type":"fetch"},)"
              R"({"name":"origin","url":"/srv/o.git","type":"push"}])"));
  EXPECT_EQ(
      ok("git_get_remotes", p + "}"),
      A(R"([{"name":"origin","url":"/srv/o.git","fetch_url":"/srv/o.git","push_url":"/srv/o.git"}])"));
  w.git(repo, {"remote", "add", "up", "https://f.example/r.git"});
  w.git(repo, {"remote", "set-url", "--push", "up", "ssh://p.example/r.git"});
  auto remotes = ok("git_get_remotes", p + "}");
  ASSERT_EQ(remotes.size(), 2u);
  // Picks the entry by name, so the order of the listing is not part of the check.
  const auto& up = remotes[0]["name"] == "up" ? remotes[0] : remotes[1];
  EXPECT_EQ(
      up,
      A(R"({"name":"up","url":"https://f.example/r.git","fetch_url":"https://f.example/r.git","push_url":"ssh://p.example/r.git"})"));
}

TEST_F(GitLocalTest, MergeRebaseAndCherryPick) {
  auto repo = w.repo("r", {{"a.txt", "1\n"}, {"b.txt", "1\n"}});
  const std::string p = pj(repo);
  w.git(repo, {"checkout", "-q", "-b", "other"});
  w.commit(repo, {{"a.txt", "other\n"}, {"b.txt", "other\n"}}, "other");
  const std::string other = w.git_out(repo, {"rev-parse", "HEAD"});
  w.git(repo, {"checkout", "-q", "main"});
  w.commit(repo, {{"a.txt", "main\n"}, {"b.txt", "main\n"}}, "main");
  // An unknown branch fails with an empty conflict list, which sets it apart from the real
  // conflict that follows.
  EXPECT_EQ(ok("git_merge", p + R"(,"branch":"nope"})"), A(R"({"success":false,"conflicts":[]})"));
  EXPECT_EQ(ok("git_merge", p + R"(,"branch":"other"})"),
            A(R"({"success":false,"conflicts":["a.txt","b.txt"]})"));
  // The conflicted merge is left in progress, so it must be aborted before the cherry-pick can
  // start.
  EXPECT_TRUE(fs::exists(repo / ".git/MERGE_HEAD"));
  w.git(repo, {"merge", "--abort"});
  // The same clash as in the merge, but cherry-pick reports it as an error and not as a list of
  // conflicts.
  EXPECT_THAT(error_of(d.call("git_cherry_pick", A(p + R"(,"commit":")" + other + "\"}"))),
              ::testing::StartsWith("Git error: git command failed: error: could not apply"));
  w.git(repo, {"cherry-pick", "--abort"});

  // Rebase: clean, then refused for a dirty tree.
  w.git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  w.commit(repo, {{"s.txt", "s\n"}}, "side");
  EXPECT_EQ(ok("git_rebase", p + R"(,"branch":"main"})"), A(R"({"success":true,"conflicts":[]})"));
  // After the rebase the parent of side's only own commit is the tip of main.
  EXPECT_EQ(w.git_out(repo, {"rev-parse", "HEAD~1"}), w.git_out(repo, {"rev-parse", "main"}));
  // An uncommitted change to a tracked file makes git refuse before replaying anything, hence no
  // conflicts, although other does clash with main.
  write_file(repo / "a.txt", "dirty\n");
  EXPECT_EQ(ok("git_rebase", p + R"(,"branch":"other"})"),
            A(R"({"success":false,"conflicts":[]})"));
  w.git(repo, {"checkout", "-q", "--", "a.txt"});
  // Side already contains main after the rebase, so this merge has nothing to do and still counts
  // as a success.
  EXPECT_EQ(ok("git_merge", p + R"(,"branch":"main"})"), A(R"({"success":true,"conflicts":[]})"));
  w.git(repo, {"checkout", "-q", "main"});
  // Starts from the initial commit again, where s.txt does not exist yet, so picking side's tip
  // applies cleanly. The commit argument may be a branch name.
  w.git(repo, {"checkout", "-q", "-b", "pick", "HEAD~1"});
  EXPECT_EQ(ok("git_cherry_pick", p + R"(,"commit":"side"})"), json::Value());
}

// A remote that asks for credentials: git fails with its own message instead of waiting on a
// prompt (no terminal, standard input on /dev/null).
TEST_F(GitLocalTest, CredentialPromptNeverWaits) {
  TempDir root;
  write_file(root / "s.py",
             "import http.server,sys\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "  def do_GET(self):\n"
             "    self.send_response(401)\n"
             "    self.send_header('WWW-Authenticate','Basic realm=\"x\"')\n"
             "    self.send_header('Content-Length','0')\n"
             "    self.end_headers()\n"
             "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n");
  const int port = gitfx::free_port();
  gitfx::Server server(root.path(),
                       {"/usr/bin/python3", (root / "s.py").string(), std::to_string(port)});
  // Fatal, because without a listener the fetch would fail on the connection and never reach the
  // request for credentials.
  ASSERT_TRUE(gitfx::wait_listening(port));
  auto repo = w.repo("r", {{"a", "1\n"}});
  w.git(repo, {"remote", "add", "origin", "http://127.0.0.1:" + std::to_string(port) + "/r.git"});
  // This message shows that git got the 401, tried to ask for a user name and gave up.
  EXPECT_THAT(
      error_of(d.call("git_fetch", A(pj(repo) + R"(,"remote":"origin"})"))),
      ::testing::StartsWith("Git error: git command failed: fatal: could not read Username"));
}

} // namespace
} // namespace tarn::test
