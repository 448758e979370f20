// Include and exclude globs against ripgrep's -g on the same files. ripgrep matches a glob without
// "/" against the file name and one with "/" against the path below its search folder, with "*"
// kept within one folder name; so the table gives it names, and paths only for globs whose stars
// stand as whole components, where the two readings agree. Lists of thousands of globs and a
// glob that backtracking would take exponential time over keep their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "ripgrep.hpp"
#include "search_test_util.hpp"
#include "tarn/process/process.hpp"
#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

// The files ripgrep keeps under -g `glob`; nullopt when it refuses the glob.
std::optional<std::set<std::string>> rg_files(const std::string& root, const std::string& glob) {
  // --no-config keeps the user's ripgrep settings out of the comparison, and --hidden keeps dot
  // files in it. A glob that began with "!" would be an exclusion for -g, so neither table holds
  // one.
  auto r = process::run(
      {.program = "rg", .args = {"--no-config", "--files", "--hidden", "-g", glob}, .cwd = root});
  // ripgrep exits with 1 when no file is kept. That is a valid answer, which goes on and returns
  // an empty set. A run without a status gives nullopt just as an error exit does.
  if (!r || !r->status || r->status->code == 2)
    return std::nullopt;
  std::set<std::string> out;
  std::istringstream in(r->stdout_bytes);
  // With no path argument ripgrep prints paths relative to cwd and without "./", so a line
  // compares equal to the name the test wrote.
  for (std::string l; std::getline(in, l);)
    out.insert(l);
  return out;
}

class GlobRipgrep : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can take a nullopt from
    // rg_files as a refused glob.
    if (!test::have_rg())
      GTEST_SKIP() << "ripgrep is not installed";
  }
  SearchTree t;
};

TEST_F(GlobRipgrep, NamesAsRipgrepReadsTheGlob) {
  const std::vector<std::string> names = {
      "\u00E9.x", "a.x",   "[a",    "ab.rs", "a",      "ab",   "top.md", "readme.md", "a,b",
      "{a",       "a}b",   "-b.rs", "]b.rs", "bb.rs",  "x.RS", "a.b.c",  "b",         "ab.r]",
      "\u00FA.x", "a.rsx", "aa",    "aaa",   "\u00E9", "c",    "*",      "?x",        "x."};
  for (const auto& n : names)
    t.write(n, "x\n");
  // The table does not mark which globs are malformed, such as the reversed range "[c-a]*" or the
  // unclosed "{a". ripgrep's answer at run time decides that.
  const char* globs[] = {"?.x",
                         "??.x",
                         "[\u00E9].x",
                         "[!a].x",
                         "**.rs",
                         "***.md",
                         "a**",
                         "*a**",
                         "**a",
                         "[a-c-e]b.rs",
                         "[]a]*",
                         "[!]a]*",
                         "[a-]b.rs",
                         "[!-]b.rs",
                         "ab.r[!]]",
                         "{*.rs,*.md}",
                         "ab{,.rs}",
                         "{}ab.rs",
                         "a}",
                         "*,*",
                         "a,b",
                         "{a,b}",
                         "[c-a]*",
                         "{a",
                         "{a,{b}}",
                         "*.{rs,md}",
                         "[[]a",
                         "[a-z]*",
                         "[!a-z]*",
                         "*[0-9]*",
                         "[\u00E9-\u00FA]*",
                         "*.RS",
                         "a*a*a*",
                         "*b*.rs",
                         "?",
                         "[*]",
                         "[?]x",
                         "x[.]",
                         "[^a].x",
                         "{a,b}{,b}",
                         "**",
                         "*",
                         "a{,a{,a}}",
                         "}",
                         "{",
                         "[",
                         "]",
                         "a]",
                         "[a-a]",
                         "[---]",
                         "[a-]]",
                         "*.r?",
                         "a?",
                         "{*}"};
  for (const char* glob : globs) {
    SCOPED_TRACE(glob);
    const auto theirs = rg_files(t.root(), glob);
    const auto set = build_glob_set({glob});
    // The set must exist even for a glob that is refused; the refusal itself shows through
    // glob_to_regex on the next line.
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(theirs.has_value(), glob_to_regex(glob).has_value());
    if (!theirs)
      continue;
    // The names go to is_match directly, without a walk, so a difference here comes from the glob
    // and not from how files are collected.
    std::set<std::string> mine;
    for (const auto& n : names)
      if (set->is_match(n))
        mine.insert(n);
    EXPECT_EQ(mine, *theirs);
  }
}

TEST_F(GlobRipgrep, WholeComponentStarsOnPaths) {
  const std::vector<std::string> paths = {"src/n.rs", "src/x/m.rs", "top.md",   "a/b/c.txt",
                                          "a/c.txt",  "x/y/x/z",    "srcx/q.rs"};
  for (const auto& p : paths)
    t.write(p, "x\n");
  const char* globs[] = {"**/n.rs",    "src/**",     "src/**/m.rs", "**/x/**",
                         "{src,a}/**", "a/**/c.txt", "**/*.rs",     "**/c.txt",
                         "x/**/z",     "**/x/z",     "src/**/*",    "{**/n.rs,top.md}"};
  for (const char* glob : globs) {
    SCOPED_TRACE(glob);
    const auto theirs = rg_files(t.root(), glob);
    // Unlike in the table of names, every glob here has to be valid, so a refusal fails the test.
    ASSERT_TRUE(theirs.has_value());
    const auto set = build_glob_set({glob});
    std::set<std::string> mine;
    for (const auto& p : paths)
      if (set->is_match(p))
        mine.insert(p);
    EXPECT_EQ(mine, *theirs);
  }
}

TEST_F(GlobRipgrep, ThousandsOfGlobsKeepFiltering) {
  t.write("keep/a.txt", "x\n");
  t.write("drop/b.txt", "x\n");
  t.write("folder01998/c.txt", "x\n");
  std::vector<std::string> globs;
  for (int i = 0; i < 2000; ++i) {
    char buf[64];
    if (i % 3 == 0)
      std::snprintf(buf, sizeof buf, "*/folder%05d/*", i);
    else if (i % 3 == 1)
      std::snprintf(buf, sizeof buf, "**/build%05d/**", i);
    else
      std::snprintf(buf, sizeof buf, "*/{x,y}%05d/*", i);
    globs.emplace_back(buf);
  }
  auto exclude = globs;
  // The glob that matters comes after 2000 others, so a set that lost the end of a long list would
  // let drop/b.txt through.
  exclude.push_back("*/drop/*");
  const auto rels = [&](const std::vector<std::string>& include,
                        const std::vector<std::string>& ex) {
    std::set<std::string> out;
    // An empty include list has to let files through and an empty exclude list has to drop none;
    // both calls below rely on one of these. The substr removes the root and the slash after it.
    for (auto& p : collect_search_files(t.root(), kDefaultMaxFileSize, build_glob_set(include),
                                        build_glob_set(ex)))
      out.insert(p.substr(t.root().size() + 1));
    return out;
  };
  EXPECT_EQ(rels({}, exclude), (std::set<std::string>{"keep/a.txt"}));
  auto include = globs;
  include.push_back("*/keep/*");
  EXPECT_EQ(rels(include, {}), (std::set<std::string>{"folder01998/c.txt", "keep/a.txt"}));
}

TEST_F(GlobRipgrep, StarsThatBacktrackingTriesEverySplitOf) {
  const std::string folder(40, 'a');
  // The names that do not end in "b" are the costly ones: a backtracking matcher would try the
  // ways to spread the stars over the 40 letters before it could say no. No time is asserted, so
  // such a matcher would show as a test that hardly ends.
  for (int i = 0; i < 300; ++i)
    t.write(folder + "/" + std::to_string(i) + (i % 100 == 0 ? "b" : ""), "x\n");
  const auto set = build_glob_set({"*a*a*a*a*a*a*a*a*a*a*a*b"});
  std::size_t kept = 0;
  for (auto& p : collect_search_files(t.root(), kDefaultMaxFileSize, set, {}))
    kept += p.ends_with("b");
  // i % 100 is 0 for 0, 100 and 200, which gives the files "0b", "100b" and "200b".
  EXPECT_EQ(kept, 3u);
}

} // namespace
} // namespace tarn::workspace
