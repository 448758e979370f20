// Ignore rules against git itself on the same trees: rule forms built from "[", "]", "\", "!",
// "**" and named classes, each matched by `git check-ignore --no-index` path by path and listed
// by `git ls-files -o --exclude-standard`, beside the walk's own answers. Also the linked
// worktree, whose info/exclude lives in the repository's common folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "search_test_util.hpp"
#include "tarn/process/process.hpp"
#include "tarn/workspace/search/ignore_rules.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

std::string git(const std::string& cwd, std::vector<std::string> args,
                const std::string& input = {}) {
  args.insert(args.begin(), {"-c", "core.excludesFile=/dev/null", "-c", "init.defaultBranch=m"});
  auto r = process::run({.program = "git",
                         .args = std::move(args),
                         .cwd = cwd,
                         .env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", cwd}},
                         .stdin_mode = process::Stdio::pipe},
                        {.input = input});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->stdout_bytes : std::string();
}

// The NUL-separated fields of git's -z output.
std::vector<std::string> fields(const std::string& out) {
  std::vector<std::string> f;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nul = out.find('\0', at);
    f.push_back(out.substr(at, nul - at));
    at = nul == std::string::npos ? out.size() : nul + 1;
  }
  return f;
}

std::set<std::string> git_lists(const std::string& cwd) {
  const auto f = fields(git(cwd, {"ls-files", "-z", "-o", "--exclude-standard"}));
  return {f.begin(), f.end()};
}

// Names that the rule forms below can tell apart, all at the top of the tree; "d" and "]d" are
// folders (so rules ending in "/" have something to match), each holding a file.
const std::vector<std::string> kFiles = {
    "xd", "x",   "c",  "a", "]", "[a", "x]", "xa",  "xb",  "-",  "0",  "zz", "ab", "b", "[",
    "\\", "\\a", "!x", ":", "f", "o",  "#x", "x\\", "a b", "a ", "x*", "?",  "K",  "k"};
const std::vector<std::string> kDirs = {"d", "]d", "sub"};

// Rule files: single rules of every bracket form, and the combinations the faults came in.
const std::vector<std::string> kRuleFiles = {"x*\n!x[!]abc]\n",
                                             "x*\n!x[^]abc]\n",
                                             "[!]a]\n",
                                             "[^]a]\n",
                                             "[\\]a]\n",
                                             "[]a]\n",
                                             "[]]\n",
                                             "[!]]\n",
                                             "[a\n",
                                             "*[a\n",
                                             "[\n",
                                             "[[:foo:]a]\n",
                                             "[[:alpha:]]\n",
                                             "[[:alpha]\n",
                                             "[[:alpha:]-z]\n",
                                             "[[:^alpha:]]\n",
                                             "[]-]\n",
                                             "[a-]\n",
                                             "[-a]\n",
                                             "[--0]\n",
                                             "x[]-]\n",
                                             "***/zz\n",
                                             "****/zz\n",
                                             "**/zz\n",
                                             "sub/***/zz\n",
                                             "a**/b\n",
                                             "**b\n",
                                             "[!a-c]\n",
                                             "\\[a\n",
                                             "\\!x\n",
                                             "!x\n",
                                             "x\\\n",
                                             "x\\\\\n",
                                             "x[\\]]\n",
                                             "x[\\\n",
                                             "*]\n",
                                             "\\#x\n",
                                             "#x\n",
                                             "a\\ \n",
                                             "a \n",
                                             "a\\ b\n",
                                             "x\\*\n",
                                             "\\?\n",
                                             "d/\n![\\]d]/\n",
                                             "*\n![\\]d]/\n",
                                             "]d/\n",
                                             "d/**\n",
                                             "**/f\n",
                                             "d/*\n",
                                             "[[:upper:]]\n",
                                             "[[:punct:]]\n",
                                             "[[:space:]]*\n",
                                             "[a-c-e]\n",
                                             "[x-a]\n",
                                             "/*\n!/x*\n",
                                             "/[a-c]\n",
                                             "sub/\n!sub/zz\n",
                                             "x[\n",
                                             "[!\n",
                                             "[^\n",
                                             "[[:\n",
                                             "[[:alpha:\n",
                                             "[\\\n"};

class GitRules : public ::testing::Test {
protected:
  void make_tree(const std::string& rules) {
    for (const auto& f : kFiles)
      t.write(f, "x\n");
    for (const auto& d : kDirs) {
      t.write(d + "/f", "x\n");
      t.write(d + "/zz", "x\n");
    }
    t.write("sub/deep/zz", "x\n");
    t.write(".gitignore", rules);
    git(t.root(), {"init", "-q"});
  }

  // Our list: the walk's files, without what is below .git, relative to the root.
  std::set<std::string> ours() {
    std::set<std::string> out;
    for (auto& p : collect_search_files(t.root(), kDefaultMaxFileSize, {}, {})) {
      std::string rel = p.substr(t.root().size() + 1);
      if (!rel.starts_with(".git/"))
        out.insert(rel);
    }
    return out;
  }

  SearchTree t;
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
  testing::EnvOverride home{"HOME", t.root()};
};

TEST_F(GitRules, CheckIgnoreAgreesRuleByRule) {
  for (const std::string& rules : kRuleFiles) {
    SCOPED_TRACE(rules);
    const auto parsed = IgnoreRules::parse(rules);
    std::string input;
    std::vector<std::pair<std::string, bool>> paths;
    for (const auto& f : kFiles)
      paths.emplace_back(f, false);
    for (const auto& d : kDirs)
      paths.emplace_back(d, true);
    // "./" keeps a leading ":" from reading as pathspec magic.
    for (const auto& [p, dir] : paths)
      input += "./" + p + '\0';
    SearchTree tree;
    for (const auto& f : kFiles)
      tree.write(f, "x\n");
    for (const auto& d : kDirs)
      tree.write(d + "/f", "x\n");
    tree.write(".gitignore", rules);
    git(tree.root(), {"init", "-q"});
    // -z: paths and answers NUL-separated; -v -n: every path answered, with the rule that decided
    // it (a "!" rule, or none, is not ignored).
    const std::string out =
        git(tree.root(), {"check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"}, input);
    const auto answers = fields(out);
    ASSERT_EQ(answers.size(), paths.size() * 4);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& pattern = answers[4 * i + 2];
      const std::string path = answers[4 * i + 3].substr(2);
      const bool git_ignores = !pattern.empty() && pattern[0] != '!';
      const auto m = parsed.match(path, path, paths[i].second);
      EXPECT_EQ(m == IgnoreMatch::Ignore, git_ignores)
          << i << " [" << paths[i].first << "] [" << path << "] (git: " << pattern << ")";
    }
  }
}

TEST_F(GitRules, WalkListsWhatGitLists) {
  for (const std::string& rules : kRuleFiles) {
    SCOPED_TRACE(rules);
    std::filesystem::remove_all(t.root());
    std::filesystem::create_directories(t.root());
    make_tree(rules);
    const std::set<std::string> theirs = git_lists(t.root());
    EXPECT_EQ(ours(), theirs);
  }
}

TEST_F(GitRules, NestedIgnoreFilesAndTheirOrder) {
  // A deeper file's whitelist wins over its parent's rule; info/exclude comes below both.
  t.write("sub/.gitignore", "!x[!]abc]\n[!]a]\n");
  make_tree("x*\n");
  t.write(".git/info/exclude", "zz\n!sub/zz\n");
  EXPECT_EQ(ours(), git_lists(t.root()));
}

TEST_F(GitRules, LinkedWorktreeReadsTheCommonExcludeFile) {
  const std::string main = t.at("main"), wt = t.at("wt");
  std::filesystem::create_directories(main);
  git(main, {"init", "-q"});
  testing::write_file(main + "/README", "x\n");
  git(main, {"add", "README"});
  git(main, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
  git(main, {"worktree", "add", "-q", wt});
  testing::write_file(main + "/.git/info/exclude", "secret.key\n");
  testing::write_file(wt + "/secret.key", "x\n");
  testing::write_file(wt + "/plain.txt", "x\n");
  const std::set<std::string> theirs = git_lists(wt);
  std::set<std::string> mine;
  for (auto& p : collect_search_files(wt, kDefaultMaxFileSize, {}, {}))
    mine.insert(p.substr(wt.size() + 1));
  mine.erase(".git");
  mine.erase("README");
  EXPECT_EQ(mine, theirs);
  EXPECT_FALSE(mine.contains("secret.key"));
  // A root below the worktree reads the same exclude file through its ancestors.
  testing::write_file(wt + "/in/secret.key", "x\n");
  EXPECT_TRUE(collect_search_files(wt + "/in", kDefaultMaxFileSize, {}, {}).empty());
}

TEST_F(GitRules, LargeIgnoreFileCountsAsForGit) {
  make_tree("zz\n");
  // Sparse: 100 MiB of NUL bytes after the rule, which git reads through.
  ASSERT_EQ(::truncate(t.at(".gitignore").c_str(), (100 << 20) + 1), 0);
  std::set<std::string> theirs = git_lists(t.root());
  EXPECT_FALSE(theirs.contains("zz"));
  auto mine = ours();
  mine.erase(".gitignore"); // binary now: the search drops it
  theirs.erase(".gitignore");
  EXPECT_EQ(mine, theirs);
}

} // namespace
} // namespace tarn::workspace
