// Branches, tags, stash, configuration and submodules through the headless driver, on real
// repositories, with git's own listings as the reference where they differ in form.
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

// The text must parse: the result is dereferenced without a check.
json::Value A(std::string_view text) {
  return *json::parse(text);
}

// Cuts s at each sep and keeps empty pieces in the middle, but a separator at the very end adds no
// empty last piece: "a\nb\n" gives a and b, and an empty string gives nothing. This suits git
// output, where each line ends with a newline.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto at = s.find(sep, start);
    if (at == std::string::npos)
      at = s.size();
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// The tests drive one command at a time through d and compare the reply with what w.git or
// w.git_out reports for the same repository.
class GitRefsTest : public ::testing::Test {
protected:
  // Must stay ahead of d, whose initialiser calls w.driver_options().
  GitWorld w;
  Driver d{w.driver_options()};

  // On failure it records the error and returns null, so the test runs on. A call whose value is
  // ignored still checks for success.
  json::Value ok(const std::string& cmd, const std::string& args) {
    auto r = d.call(cmd, A(args));
    EXPECT_TRUE(r) << cmd << ": " << error_of(r);
    return r ? *r : json::Value();
  }
  std::string at(const fs::path& p) { return p.string(); }
  // Leaves the object open: the caller adds ",..." members and the closing brace, or only the
  // brace.
  std::string pj(const fs::path& p) { return R"({"path":")" + p.string() + "\""; }
};

TEST_F(GitRefsTest, BranchListingsAgainstForEachRef) {
  auto origin = w.repo("origin.git");
  // Git refuses a push to the checked-out branch of a non-bare repository, so origin has to count
  // as bare before main is pushed.
  w.git(origin, {"config", "core.bare", "true"});
  auto seed = w.repo("seed", {{"a", "1\n"}});
  w.git(seed, {"remote", "add", "origin", at(origin)});
  w.commit(seed, {{"b", "1\n"}}, "second");
  w.git(seed, {"push", "-q", "origin", "main"});
  w.git(seed, {"push", "-q", "origin", "main:gone"});
  // dev starts one commit back and is never checked out in the clone, so there it exists only as
  // origin/dev.
  w.git(seed, {"push", "-q", "origin", "HEAD~1:refs/heads/dev"});
  auto repo = w.root() / "clone";
  w.git(w.root(), {"clone", "-q", at(origin), "clone"});
  // main: two ahead, one behind; gone: upstream deleted; feature/login: local, no upstream.
  w.git(repo, {"checkout", "-q", "-b", "gone", "origin/gone"});
  w.git(repo, {"checkout", "-q", "main"});
  w.commit(seed, {{"c", "1\n"}}, "behind");
  w.git(seed, {"push", "-q", "origin", "main"});
  w.git(seed, {"push", "-q", "origin", ":gone"});
  // Pruning drops origin/gone, but the local branch gone keeps its configured upstream. That is
  // the state the checks on "gone" need.
  w.git(repo, {"fetch", "-q", "--prune"});
  // The "|" in the subject must not upset the parsing of the listing.
  w.commit(repo, {{"x", "1\n"}}, "fix a|b");
  w.commit(repo, {{"y", "1\n"}}, "ahead two");
  w.git(repo, {"branch", "feature/login"});
  // A branch checked out in a second worktree gets a "+" mark in git's branch listing.
  w.git(repo, {"worktree", "add", "-q", at(w.root() / "wt"), "-b", "inwt"});

  auto list = ok("git_list_branches", pj(repo) + "}");
  // Each line holds the name, the upstream and the tracking note, separated by NUL, which cannot
  // occur in a ref name.
  auto ref = w.git(repo, {"for-each-ref",
                          "--format=%(refname:short)%00%(upstream:short)%00%(upstream:track)",
                          "refs/heads", "refs/remotes"})
                 .out;
  std::map<std::string, json::Value> by_name;
  for (const auto& b : list)
    by_name[b["name"].get<std::string>()] = b;
  for (const auto& line : split(ref, '\n')) {
    auto f = split(line + '\0', '\0');
    // Pads short lines so that f[1] and f[2] can be read even when a branch has no upstream or
    // tracking note.
    f.resize(3);
    ASSERT_TRUE(by_name.contains(f[0])) << f[0];
    const auto& b = by_name[f[0]];
    // Git prints an empty upstream where the driver replies null.
    EXPECT_EQ(b["upstream"], f[1].empty() ? json::Value() : json::Value(f[1])) << f[0];
    unsigned ahead = 0, behind = 0;
    // "[ahead 2, behind 1]" fills both numbers. "[ahead 2]" stops at the missing comma and leaves
    // behind at 0. "[gone]" and an empty note match nothing, so both stay 0. "[behind 1]" fails at
    // its first letter and needs the second pattern.
    std::sscanf(f[2].c_str(), "[ahead %u, behind %u]", &ahead, &behind);
    if (f[2].rfind("[behind", 0) == 0)
      std::sscanf(f[2].c_str(), "[behind %u]", &behind);
    EXPECT_EQ(b["ahead"], ahead) << f[0];
    EXPECT_EQ(b["behind"], behind) << f[0];
  }
  // The two local commits count as ahead, and the one that seed pushed after the clone counts as
  // behind.
  EXPECT_EQ(by_name["main"]["ahead"], 2);
  EXPECT_EQ(by_name["main"]["behind"], 1);
  EXPECT_EQ(by_name["main"]["is_current"], true);
  EXPECT_EQ(by_name["gone"]["upstream"], "origin/gone");
  EXPECT_EQ(by_name["gone"]["ahead"], 0);
  EXPECT_EQ(by_name["feature/login"]["is_remote"], true);
  EXPECT_EQ(by_name["feature/login"]["upstream"], json::Value());

  auto plain = ok("git_branches", pj(repo) + "}");
  std::vector<std::string> names;
  // Folds an entry into one string: the name, "*" if current and "@" if remote, so the current
  // main becomes "main*".
  for (const auto& e : plain)
    names.push_back(e["name"].get<std::string>() + (e["current"] ? "*" : "") +
                    (e["remote"] ? "@" : ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("feature/login", "gone", "+ inwt", "main*",
                                                     "origin/dev@", "origin/main@"));
  // Detached HEAD.
  w.git(repo, {"checkout", "-q", "--detach", "HEAD~1"});
  auto detached = ok("git_list_branches", pj(repo) + "}");
  // With a detached HEAD the first entry stands for HEAD itself: it is current, has no upstream
  // and counts nothing ahead.
  EXPECT_EQ(detached[0]["is_current"], true);
  EXPECT_EQ(detached[0]["upstream"], json::Value());
  EXPECT_EQ(detached[0]["ahead"], 0);
}

TEST_F(GitRefsTest, BranchChanges) {
  auto repo = w.repo("r", {{"a", "1\n"}});
  const std::string p = pj(repo);
  // A null startPoint branches from the current commit. The new branch is also checked out, as the
  // next check shows.
  EXPECT_EQ(ok("git_create_branch", p + R"(,"name":"a-b","startPoint":null})"), json::Value());
  EXPECT_EQ(w.git_out(repo, {"branch", "--show-current"}), "a-b");
  w.commit(repo, {{"u", "unmerged\n"}}, "unmerged");
  // Git will not delete the branch that is checked out, so leave it first. The refusal below then
  // comes from the unmerged commit alone.
  w.git(repo, {"checkout", "-q", "main"});
  EXPECT_THAT(error_of(d.call("git_delete_branch", A(p + R"(,"name":"a-b"})"))),
              ::testing::StartsWith("Git error: git command failed: error: The branch"));
  EXPECT_EQ(ok("git_rename_branch", p + R"(,"oldName":"a-b","newName":"c-d"})"), json::Value());
  // The rename carried the unmerged commit along, so only the forced delete can remove c-d.
  EXPECT_EQ(ok("git_delete_branch_force", p + R"(,"name":"c-d"})"), json::Value());
  EXPECT_EQ(w.git_out(repo, {"branch", "--format=%(refname:short)"}), "main");
  EXPECT_EQ(ok("git_create_branch", p + R"(,"name":"from","startPoint":"main"})"), json::Value());
  // Creating "from" switched to it, so this returns to main.
  EXPECT_EQ(ok("git_checkout", p + R"(,"branch":"main"})"), json::Value());
  write_file(repo / "a", "changed\n");
  // Brings the file back from the named tree and discards the uncommitted edit.
  EXPECT_EQ(ok("git_checkout_file", p + R"(,"treeish":"HEAD","files":["a"]})"), json::Value());
  EXPECT_EQ(read_file(repo / "a"), "1\n");
  // An empty list still ends with "--": the file name "a" is then read as a tree-ish only.
  EXPECT_EQ(error_of(d.call("git_checkout_file", A(p + R"(,"treeish":"a","files":[]})"))),
            "Git error: git command failed: fatal: invalid reference: a");
  EXPECT_EQ(w.git_out(repo, {"branch", "--show-current"}), "main");
}

TEST_F(GitRefsTest, Tags) {
  auto repo = w.repo("r");
  const std::string p = pj(repo);
  w.commit(repo, {{"a", "1\n"}}, "first");
  // A commit with an empty subject. After the next commit it is HEAD~1, which the tag "old" points
  // to.
  w.git(repo, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  EXPECT_EQ(ok("git_list_tags", p + "}"), json::Array{});
  w.commit(repo, {{"b", "1\n"}}, "subject\twith tab");
  EXPECT_EQ(ok("git_tag", p + R"(,"name":"light"})"), json::Value());
  // The \n pairs are JSON escapes inside a raw string, so the parser turns them into real
  // newlines. The listing shows only the first line of the message.
  EXPECT_EQ(ok("git_tag", p + R"(,"name":"ann","message":"first line\n\nbody"})"), json::Value());
  // An empty message is not the same as none: it still makes a tag object, as the cat-file check
  // confirms, and its listed message is null.
  EXPECT_EQ(ok("git_tag", p + R"(,"name":"emptymsg","message":""})"), json::Value());
  w.git(repo, {"tag", "old", "HEAD~1"});
  auto tags = ok("git_list_tags", p + "}");
  std::map<std::string, json::Value> t;
  for (const auto& e : tags)
    t[e["name"].get<std::string>()] = e;
  // A lightweight tag has no message of its own, so the commit's subject is shown, with its tab
  // intact.
  EXPECT_EQ(t["light"]["message"], "subject\twith tab");
  EXPECT_EQ(t["ann"]["message"], "first line");
  EXPECT_EQ(t["ann"]["hash"], w.git_out(repo, {"rev-parse", "--short", "ann"})); // the tag object
  EXPECT_EQ(t["emptymsg"]["message"], json::Value());
  EXPECT_EQ(t["old"]["message"], json::Value()); // empty subject
  EXPECT_EQ(w.git_out(repo, {"cat-file", "-t", "emptymsg"}), "tag");
  EXPECT_THAT(
      error_of(d.call("git_tag", A(p + R"(,"name":"light"})"))),
      ::testing::StartsWith("Git error: git command failed: fatal: tag 'light' already exists"));
}

TEST_F(GitRefsTest, StashAgainstGitsOwnList) {
  auto repo = w.repo("r", {{"a", "1\n"}});
  const std::string p = pj(repo);
  // Stashing on a branch other than main makes the branch field of the two entries differ.
  w.git(repo, {"checkout", "-q", "-b", "feature"});
  write_file(repo / "a", "2\n");
  // A modified work tree alone adds no entry: the list stays empty until something is stashed.
  EXPECT_EQ(ok("git_stash_list_parsed", p + "}"), json::Array{});
  // Only the type is checked here, because the reply is git's own wording.
  EXPECT_EQ(ok("git_stash", p + R"(,"action":"push","message":"fix: tests"})").is_string(), true);
  auto one = ok("git_stash_list_parsed", p + "}");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["index"], 0);
  EXPECT_EQ(one[0]["branch"], "feature");
  // Git stores the subject as "On feature: fix: tests". The branch ends at the first colon, and
  // the later colon stays in the message.
  EXPECT_EQ(one[0]["message"], "fix: tests");
  w.git(repo, {"checkout", "-q", "main"});
  write_file(repo / "a", "3\n");
  // Without a message git writes its own subject, made of the branch, a short hash and the commit
  // subject. That is why the message is later checked only for its ending " initial".
  ok("git_stash", p + R"(,"action":"push"})");
  auto list_text = ok("git_stash", p + R"(,"action":"list","message":"ignored"})");
  EXPECT_EQ(list_text, w.git(repo, {"stash", "list"}).out);
  // Differential: git's own list with NUL separators.
  auto parsed = ok("git_stash_list_parsed", p + "}");
  // Selector, reflog subject and strict ISO author date, with NUL between them so that no subject
  // can shift the fields.
  auto ref = split(w.git(repo, {"stash", "list", "--format=%gd%x00%gs%x00%aI"}).out, '\n');
  // Has to be fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(parsed.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    auto f = split(ref[i], '\0');
    EXPECT_EQ(parsed[i]["index"], i);
    EXPECT_EQ("stash@{" + std::to_string(i) + "}", f[0]);
    // The reference subject still has its "On feature: " or "WIP on main: " prefix, so the parsed
    // message can only match its end.
    EXPECT_THAT(f[1], ::testing::EndsWith(parsed[i]["message"].get<std::string>()));
    EXPECT_EQ(parsed[i]["date"], f[2]);
  }
  // The newest stash comes first, so index 0 is the one made on main.
  EXPECT_EQ(parsed[0]["branch"], "main");
  EXPECT_THAT(parsed[0]["message"].get<std::string>(), ::testing::EndsWith(" initial"));
  // Dropping needs an explicit index, whereas apply below falls back to the newest entry.
  EXPECT_EQ(error_of(d.call("git_stash_drop_index", A(p + "}"))),
            "invalid args `index` for command `git_stash_drop_index`: command "
            "git_stash_drop_index missing required key index");
  EXPECT_EQ(ok("git_stash_apply", p + "}"), json::Value()); // stash@{0}
  EXPECT_EQ(read_file(repo / "a"), "3\n");
  // Apply left the entry in the list. Undoing the edit lets the later pop work on an unmodified
  // file and shows that the pop wrote the "3\n".
  w.git(repo, {"checkout", "-q", "--", "a"});
  // Index 1 is the older stash from feature, so the one from main remains for the pop.
  EXPECT_EQ(ok("git_stash_drop_index", p + R"(,"index":1})"), json::Value());
  EXPECT_EQ(ok("git_stash_list_parsed", p + "}").size(), 1u);
  EXPECT_THAT(error_of(d.call("git_stash_apply", A(p + R"(,"index":7})"))),
              ::testing::StartsWith("Git error: git command failed: "));
  ok("git_stash", p + R"(,"action":"pop"})");
  EXPECT_EQ(read_file(repo / "a"), "3\n");
}

TEST_F(GitRefsTest, Config) {
  auto repo = w.repo("r");
  const std::string p = pj(repo);
  // Taken before the refused writes, so the comparison below shows that none of them touched the
  // file.
  const std::string config_before = read_file(repo / ".git/config");
  // An unset key is answered with null, not with an error.
  EXPECT_EQ(ok("git_get_config", p + R"(,"key":"no.such"})"), json::Value());
  // "Alias.x" is spelled with a capital because git ignores case in section names, so the refusal
  // has to as well. The error repeats the key as typed.
  for (auto key : {"core.fsmonitor", "Alias.x", "core.sshCommand", "filter.x.smudge"})
    EXPECT_EQ(error_of(d.call("git_set_config",
                              A(p + R"(,"key":")" + key + R"(","value":"touch pwned"})"))),
              "Git error: git command failed: git config key '" + std::string(key) +
                  "' is not allowed");
  EXPECT_EQ(read_file(repo / ".git/config"), config_before);
  // The value is stored with its spaces. Only git_get_config trims it, as the two reads below
  // show.
  EXPECT_EQ(ok("git_set_config", p + R"(,"key":"user.name","value":"  v  "})"), json::Value());
  EXPECT_EQ(w.git_out(repo, {"config", "--local", "user.name"}), "  v  ");
  EXPECT_EQ(ok("git_get_config", p + R"(,"key":"user.name"})"), "v");
  ok("git_set_config", p + R"(,"key":"x.blank","value":"   "})");
  // A value of blanks is trimmed to nothing and then reported as null, just like an unset key.
  EXPECT_EQ(ok("git_get_config", p + R"(,"key":"x.blank"})"), json::Value());
  EXPECT_THAT(error_of(d.call("git_set_config", A(p + R"(,"key":"nosection","value":"v"})"))),
              ::testing::StartsWith(
                  "Git error: git command failed: error: key does not contain a section"));
}

TEST_F(GitRefsTest, Submodules) {
  auto lib = w.repo("lib", {{"l", "1\n"}});
  auto inner = w.repo("inner", {{"i", "1\n"}});
  // Git by default refuses the file transport when it clones submodules, so each add from a local
  // path allows it for that one command.
  w.git(lib, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", at(inner), "nested"});
  w.commit(lib, {}, "nested");
  auto top = w.repo("top", {{"t", "1\n"}});
  const std::string p = pj(top);
  EXPECT_EQ(ok("git_list_submodules", p + "}"), json::Array{});
  // Gives top two submodules: lib, which itself contains inner, and inner directly at a path with
  // a slash.
  w.git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", at(lib), "top"});
  w.git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", at(inner), "libs/sub"});
  w.commit(top, {}, "subs");
  // A fresh clone: nothing initialised yet.
  w.git(w.root(), {"clone", "-q", at(top), "c"});
  auto clone = w.root() / "c";
  const std::string cp = pj(clone);
  auto before = ok("git_list_submodules", cp + "}");
  ASSERT_EQ(before.size(), 2u);
  // The URL is empty until init copies it into the clone's own configuration.
  for (const auto& s : before)
    EXPECT_EQ(s["url"], "");
  // Differential against git's own status lines.
  auto status = split(w.git(clone, {"submodule", "status"}).out, '\n');
  ASSERT_EQ(status.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Git puts "-" before the hash of an uninitialised submodule. Adding it back rebuilds the
    // whole status line, and comparing by index checks the order as well.
    EXPECT_EQ("-" + before[i]["commit"].get<std::string>() + " " +
                  before[i]["path"].get<std::string>(),
              status[i]);
  }
  EXPECT_EQ(ok("git_submodule_init", cp + "}"), json::Value());
  auto after = ok("git_list_submodules", cp + "}");
  std::map<std::string, json::Value> by_path;
  for (const auto& s : after)
    by_path[s["path"].get<std::string>()] = s;
  EXPECT_EQ(by_path["top"]["url"], at(lib));
  EXPECT_EQ(by_path["libs/sub"]["name"], "sub");
  EXPECT_EQ(by_path["libs/sub"]["url"], ""); // git keeps it under "libs/sub"
  EXPECT_EQ(w.git_out(clone, {"config", "--get-regexp", "^submodule\\..*\\.url$"}),
            "submodule.libs/sub.url " + at(inner) + "\nsubmodule.top.url " + at(lib));
  // Update checks out the nested submodule too (file transport allowed by the test's config).
  EXPECT_EQ(ok("git_submodule_update", cp + "}"), json::Value());
  // The file i comes from inner, reached through lib, so its presence shows that the update went
  // down two levels.
  EXPECT_TRUE(fs::exists(clone / "top/nested/i"));
  // One submodule moved to another commit: "+" mark dropped from the hash.
  w.commit(clone / "top", {{"moved", "1\n"}}, "moved");
  auto moved = ok("git_list_submodules", cp + "}");
  const std::string head = w.git_out(clone / "top", {"rev-parse", "HEAD"});
  bool found = false;
  for (const auto& s : moved)
    found |= s["path"] == "top" && s["commit"] == head;
  EXPECT_TRUE(found);
}

} // namespace
} // namespace tarn::test
