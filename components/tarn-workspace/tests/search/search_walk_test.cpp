// The search walk: glob sets, ignore rules and the candidate list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "search_test_util.hpp"
#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/ignore_rules.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

std::vector<std::string> rels(const SearchTree& t, std::vector<std::string> paths) {
  std::string prefix = t.root() + "/";
  for (auto& p : paths)
    if (p.starts_with(prefix))
      p = p.substr(prefix.size());
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> collect(const SearchTree& t, std::vector<std::string> include = {},
                                 std::vector<std::string> exclude = {},
                                 std::uint64_t max = kDefaultMaxFileSize) {
  return rels(
      t, collect_search_files(t.root(), max, build_glob_set(include), build_glob_set(exclude)));
}

TEST(SearchGlob, MatchesWholePath) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool match;
  };
  const Case cases[] = {
      {{"*.rs"}, "/p/src/main.rs", true},
      {{"*.rs"}, "/p/src/main.rsx", false},
      {{"*/src/*"}, "/p/src/a/b.c", true},
      {{"src/*"}, "/p/src/a.c", false},
      {{"*\\src\\*"}, "/p/src/a.c", true},
      {{"**/src/**"}, "/p/src/x/y.c", true},
      {{"src/**"}, "/p/src/x.c", false},
      {{"/p/**/y.c"}, "/p/y.c", true},
      {{"/p/**/y.c"}, "/p/a/b/y.c", true},
      {{"*.{md,txt}"}, "/p/a.txt", true},
      {{"*.{md,txt}"}, "/p/a.rs", false},
      {{"/p/[a-c]?.x"}, "/p/bz.x", true},
      {{"/p/[!a-c]?.x"}, "/p/bz.x", false},
      {{"/p/?.x"}, "/p/x.x", true},
      {{"/p/?.x"}, "/p/é.x", false}, // "?" takes one byte, and "é" has two
      {{"/p/??.x"}, "/p/é.x", true},
      {{"*test*"}, "/tests/proj/a.rs", true},
      {{"[", "*.md"}, "/p/a.md", true},
      {{"*a**"}, "/p/ab", true}, // "**" inside a component: two stars
      {{"**.rs"}, "/p/src/main.rs", true},
      {{"***.md"}, "/p/a.md", true},
      {{"*/src/**.rs"}, "/p/src/x/y.rs", true},
      {{"a}"}, "a", true}, // a "}" closing nothing is an empty alternation
  };
  for (const auto& c : cases) {
    auto set = build_glob_set(c.patterns);
    ASSERT_TRUE(set.has_value()) << c.patterns[0];
    EXPECT_EQ(set->is_match(c.path), c.match) << c.patterns[0] << " " << c.path;
  }
  EXPECT_FALSE(build_glob_set({}).has_value());
  auto broken = build_glob_set({"[", "{a", "{a,{b}}", "[c-a]"});
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->is_match("a"));
}

TEST(SearchIgnore, WildmatchFollowsGitRules) {
  EXPECT_TRUE(wildmatch("*.o", "a.o"));
  EXPECT_FALSE(wildmatch("*.o", "d/a.o"));
  EXPECT_TRUE(wildmatch("**/foo", "a/b/foo"));
  EXPECT_TRUE(wildmatch("**/foo", "foo"));
  EXPECT_TRUE(wildmatch("a/**/b", "a/b"));
  EXPECT_TRUE(wildmatch("a/**/b", "a/x/y/b"));
  EXPECT_TRUE(wildmatch("a/**", "a/x/y"));
  EXPECT_FALSE(wildmatch("a/?", "a/"));
  EXPECT_TRUE(wildmatch("[a-c]x", "bx"));
  EXPECT_FALSE(wildmatch("[!a-c]x", "bx"));
  EXPECT_TRUE(wildmatch("\\*x", "*x"));
  EXPECT_FALSE(wildmatch("\\*x", "ax"));
  // A lone backslash at the end escapes nothing: the rule matches no name, not even its own.
  EXPECT_FALSE(wildmatch("trail\\", "trail\\"));
  EXPECT_FALSE(wildmatch("*\\", "trail\\"));
  EXPECT_TRUE(wildmatch("trail\\\\", "trail\\"));
}

TEST(SearchIgnore, HostilePatternsAnswerAtOnce) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      // Backtracking over every split of the name took exponential time.
      {"ten stars, no match", repeat("*a", 10) + "*b", std::string(50, 'a'), false},
      {"ten stars, match", repeat("*a", 10) + "*b", std::string(50, 'a') + "b", true},
      {"stars stopped by separators", repeat("*a/", 8) + "*b", repeat("aaaa/", 8) + "c", false},
      {"starstar between stars", "*a/**/" + repeat("*a", 8) + "*b",
       "xa/d/e/" + std::string(40, 'a'), false},
      // Each star nests one call: past 256 of them a pattern matches nothing.
      {"256 stars", repeat("a*", 256), std::string(256, 'a'), true},
      {"257 stars", repeat("a*", 257), std::string(257, 'a'), false},
      {"100,000 stars", repeat("*a", 100000), std::string(100000, 'a'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.name;
}

TEST(SearchIgnore, LastRuleWinsAndNegationWhitelists) {
  auto rules = IgnoreRules::parse("# comment\n*.log\n!keep.log\nbuild/\n/top.txt\nsp\\ \n");
  EXPECT_EQ(rules.match("a.log", "a.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("d/keep.log", "keep.log", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(rules.match("build", "build", true), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("build", "build", false), IgnoreMatch::None);
  EXPECT_EQ(rules.match("top.txt", "top.txt", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("d/top.txt", "top.txt", false), IgnoreMatch::None);
  EXPECT_EQ(rules.match("sp ", "sp ", false), IgnoreMatch::Ignore);
}

// A file with many rules looks up only the rules that can end in a name's last byte; the last
// matching rule must still decide, whichever group it comes from.
TEST(SearchIgnore, ManyRulesKeepFileOrder) {
  const auto rules = IgnoreRules::parse("*.o\n"     // ends in "o"
                                        "*.[ch]\n"  // a class: any last byte
                                        "!a.c\n"    // "c", overruled by "a.*" below
                                        "!keep.o\n" // "o" again
                                        "build*\n"  // a star: any last byte
                                        "!build.log\n"
                                        "*.log\n"
                                        "x?\n"
                                        "star\\*\n" // an escaped star ends in "*"
                                        "sp\\ \n"
                                        "trail\\\n" // matches nothing
                                        "/top/only\n"
                                        "dir/\n"
                                        "a.*\n"
                                        "!z.c\n");
  const std::tuple<const char*, const char*, bool, IgnoreMatch> cases[] = {
      {"a.o", "a.o", false, IgnoreMatch::Ignore},
      {"keep.o", "keep.o", false, IgnoreMatch::Whitelist},
      {"a.c", "a.c", false, IgnoreMatch::Ignore},
      {"b.h", "b.h", false, IgnoreMatch::Ignore},
      {"z.c", "z.c", false, IgnoreMatch::Whitelist},
      {"build.o", "build.o", false, IgnoreMatch::Ignore},
      {"build.log", "build.log", false, IgnoreMatch::Ignore}, // "*.log" comes after the "!"
      {"buildx", "buildx", false, IgnoreMatch::Ignore},
      {"xy", "xy", false, IgnoreMatch::Ignore},
      {"star*", "star*", false, IgnoreMatch::Ignore},
      {"starx", "starx", false, IgnoreMatch::None},
      {"sp ", "sp ", false, IgnoreMatch::Ignore},
      {"trail\\", "trail\\", false, IgnoreMatch::None},
      {"top/only", "only", false, IgnoreMatch::Ignore},
      {"d/top/only", "only", false, IgnoreMatch::None},
      {"dir", "dir", true, IgnoreMatch::Ignore},
      {"dir", "dir", false, IgnoreMatch::None},
      {"plain.txt", "plain.txt", false, IgnoreMatch::None},
  };
  for (const auto& [rel, name, is_dir, want] : cases)
    EXPECT_EQ(rules.match(rel, name, is_dir), want) << rel;
}

// Wildcard rules are checked against the literal text around and between their wildcards
// first; that check must never turn away a name the rule matches.
TEST(SearchIgnore, WildcardRulesKeepTheirMeaning) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*.c.[012]*.*", "x.c.1y.z", true},
      {"*.c.[012]*.*", "x.c.3y.z", false},
      {"*[[:digit:]]x", "a1x", true},
      {"*[[:digit:]]x]", "a1x]", true},
      {"[]a]b", "]b", true},
      {"\\#*#", "#x#", true},
      {"*\\*", "a*", true},
      {"*\\*", "a", false},
      {"foo[bar", "foo[bar", false}, // an unclosed class aborts the match
      {"x?y*z", "xayz", true},
      {"x?y*z", "xyz", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**/node_modules", "node_modules", true}, // a leading "**/" matches no folder too
      {"**/node_modules", "a/node_modules", true},
      {"**/node_modules", "anode_modules", false},
      {"**/**/b", "b", true},
      {"x/**/**/b", "x/b", true},
      {"*.o.*", "a.o.cmd", true},
      {"*.o.*", "a.ko", false},
  };
  for (const auto& [pattern, rel, hit] : cases) {
    // Eight other rules before it, so that the indexed lookup serves too.
    const auto rules =
        IgnoreRules::parse("r1\nr2\nr3\nr4\nr5\nr6\nr7\nr8\n" + std::string(pattern));
    const std::string_view name =
        std::string_view(rel).substr(std::string_view(rel).rfind('/') + 1);
    EXPECT_EQ(rules.match(rel, name, false) == IgnoreMatch::Ignore, hit) << pattern << " " << rel;
    EXPECT_EQ(wildmatch(pattern, rel), hit) << pattern << " " << rel;
  }
}

class SearchWalk : public ::testing::Test {
protected:
  SearchTree t;
  // No global excludes file from the machine running the tests.
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.config-none"};
  testing::EnvOverride home{"HOME", t.root()};
};

TEST_F(SearchWalk, GitignoreOnlyInsideRepositoryIgnoreEverywhere) {
  t.write("proj/.gitignore", "*.gen\n");
  t.write("proj/.ignore", "*.tmp\n");
  t.write("proj/a.gen", "x");
  t.write("proj/b.tmp", "x");
  t.write("proj/c.txt", "x");
  auto found = rels(t, collect_search_files(t.at("proj"), kDefaultMaxFileSize, {}, {}));
  EXPECT_EQ(found, (std::vector<std::string>{"proj/.gitignore", "proj/.ignore", "proj/a.gen",
                                             "proj/c.txt"}));
  t.mkdir("proj/.git/info");
  t.write("proj/.git/info/exclude", "c.txt\n");
  found = rels(t, collect_search_files(t.at("proj"), kDefaultMaxFileSize, {}, {}));
  EXPECT_EQ(found, (std::vector<std::string>{"proj/.git/info/exclude", "proj/.gitignore",
                                             "proj/.ignore"}));
}

TEST_F(SearchWalk, PrecedenceAndAncestors) {
  t.mkdir(".git");
  t.write(".gitignore", "*.log\nsub/skipped/\n");
  t.write("sub/.gitignore", "!keep.log\n");
  t.write("sub/.ignore", "keep.log\n"); // .ignore wins over any .gitignore
  t.write("sub/a.log", "x");
  t.write("sub/keep.log", "x");
  t.write("sub/other.txt", "x");
  t.write("sub/skipped/in.txt", "x");
  t.write("sub/deeper/.gitignore", "!a.log\n");
  t.write("sub/deeper/a.log", "x");
  // Rooted at "sub": the root's ancestor ignore files apply.
  auto found = rels(t, collect_search_files(t.at("sub"), kDefaultMaxFileSize, {}, {}));
  EXPECT_EQ(found,
            (std::vector<std::string>{"sub/.gitignore", "sub/.ignore", "sub/deeper/.gitignore",
                                      "sub/deeper/a.log", "sub/other.txt"}));
}

TEST_F(SearchWalk, GlobalExcludesInsideRepository) {
  t.write(".config-none/git/ignore", "*.swp\n");
  t.write("plain/x.swp", "x");
  t.write("repo/x.swp", "x");
  t.mkdir("repo/.git");
  EXPECT_EQ(rels(t, collect_search_files(t.at("plain"), kDefaultMaxFileSize, {}, {})),
            (std::vector<std::string>{"plain/x.swp"}));
  EXPECT_TRUE(collect_search_files(t.at("repo"), kDefaultMaxFileSize, {}, {}).empty());
}

TEST_F(SearchWalk, SizeBinaryGlobsAndLinks) {
  t.write("exact.txt", std::string(100, 'a'));
  t.write("over.txt", std::string(101, 'a'));
  t.write("empty.txt", "");
  std::string nul8191(8192, 'a');
  nul8191[8191] = '\0';
  t.write("bin8191.txt", nul8191);
  std::string nul8192(8193, 'a');
  nul8192[8192] = '\0';
  t.write("late-nul.txt", nul8192);
  t.write("docs/guide.md", "x");
  t.write("docs/README.md", "x");
  std::filesystem::create_symlink(t.at("exact.txt"), t.at("link.txt"));
  std::filesystem::create_directory_symlink(t.at("docs"), t.at("linkdir"));
  EXPECT_EQ(collect(t, {}, {}, 100), (std::vector<std::string>{"docs/README.md", "docs/guide.md",
                                                               "empty.txt", "exact.txt"}));
  EXPECT_EQ(collect(t, {}, {}, 10000),
            (std::vector<std::string>{"docs/README.md", "docs/guide.md", "empty.txt", "exact.txt",
                                      "late-nul.txt", "over.txt"}));
  EXPECT_EQ(collect(t, {"*.md"}, {"*README*"}), (std::vector<std::string>{"docs/guide.md"}));
  EXPECT_TRUE(collect(t, {"["}).empty());
  EXPECT_EQ(collect(t, {}, {"["}).size(), 6u);
}

// Ignore files that are FIFOs are passed over instead of waited on, and FIFOs are never offered.
TEST_F(SearchWalk, FifosNeitherStopNorJoinTheWalk) {
  t.mkdir(".git/info");
  t.write("a.txt", "x");
  t.write("sub/b.txt", "x");
  for (const char* name : {".gitignore", ".ignore", ".git/info/exclude", "sub/.gitignore", "pipe"})
    ASSERT_EQ(::mkfifo(t.at(name).c_str(), 0600), 0) << name;
  std::vector<std::string> seen;
  walk_files(t.root(), {}, [&](std::string&& p) {
    seen.push_back(std::move(p));
    return true;
  });
  EXPECT_EQ(rels(t, seen), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(collect(t), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// A root that is a link to a folder is walked as that folder, with the ignore files of the
// folder's own ancestors (as ripgrep has them); links below it are not followed.
TEST_F(SearchWalk, RootThatIsALinkIsFollowed) {
  t.mkdir("repo/.git");
  t.write("repo/.gitignore", "*.log\n");
  t.write("repo/sub/a.txt", "x");
  t.write("repo/sub/a.log", "x");
  t.write("other/b.txt", "x");
  t.mkdir("outside");
  std::filesystem::create_directory_symlink(t.at("repo/sub"), t.at("outside/link"));
  std::filesystem::create_directory_symlink(t.at("other"), t.at("repo/sub/inner"));
  EXPECT_EQ(collect_search_files(t.at("outside/link"), kDefaultMaxFileSize, {}, {}),
            std::vector<std::string>{t.at("outside/link") + "/a.txt"});
}

TEST_F(SearchWalk, RootForms) {
  t.write(".hidden", "x");
  t.write(".gitignore", ".hidden\n");
  t.mkdir(".git");
  EXPECT_TRUE(collect_search_files("", kDefaultMaxFileSize, {}, {}).empty());
  EXPECT_TRUE(collect_search_files(t.at("missing"), kDefaultMaxFileSize, {}, {}).empty());
  // A root naming a file yields it, even when hidden and ignored.
  EXPECT_EQ(collect_search_files(t.at(".hidden"), kDefaultMaxFileSize, {}, {}),
            std::vector<std::string>{t.at(".hidden")});
  // Paths are the root text joined with "/" and the entry names.
  auto with_slash = collect_search_files(t.root() + "/", kDefaultMaxFileSize, {}, {});
  ASSERT_FALSE(with_slash.empty());
  EXPECT_EQ(with_slash[0].substr(0, t.root().size() + 2), t.root() + "/.");
}

TEST_F(SearchWalk, WalkOrderIsDepthFirstPreOrder) {
  t.write("a/x/1.txt", "x");
  t.write("a/2.txt", "x");
  t.write("b/3.txt", "x");
  std::vector<std::string> order;
  walk_search_files(t.root(), {}, {}, [&](std::string&& p) {
    order.push_back(p);
    return true;
  });
  ASSERT_EQ(order.size(), 3u);
  // Everything below "a" comes together, before or after everything below "b".
  auto pos = [&](const std::string& rel) {
    return std::find(order.begin(), order.end(), t.at(rel)) - order.begin();
  };
  EXPECT_EQ(std::abs(pos("a/x/1.txt") - pos("a/2.txt")), 1);
}

std::vector<std::string> walk_with(const SearchTree& t, const std::string& rel,
                                   const WalkOptions& options) {
  std::vector<std::string> out;
  walk_files(t.at(rel), options, [&](std::string&& p) {
    out.push_back(std::move(p));
    return true;
  });
  return rels(t, std::move(out));
}

TEST_F(SearchWalk, OptionsGitignoreOutsideRepositoryAndOuterRules) {
  t.write(".config-none/git/ignore", "*.swp\n");
  t.write("outer/.gitignore", "*.log\n");
  t.mkdir("outer/.git");
  t.write("outer/plain/.gitignore", "*.gen\n");
  t.write("outer/plain/a.gen", "x");
  t.write("outer/plain/b.log", "x");
  t.write("outer/plain/c.swp", "x");
  t.write("outer/plain/d.txt", "x");
  WalkOptions opts;
  opts.gitignore_outside_repo = true;
  opts.outer_rules_need_root_git = true;
  // The root holds no ".git": its own .gitignore counts, the repository's above and the global
  // file do not.
  EXPECT_EQ(walk_with(t, "outer/plain", opts),
            (std::vector<std::string>{"outer/plain/.gitignore", "outer/plain/b.log",
                                      "outer/plain/c.swp", "outer/plain/d.txt"}));
  // The default walk inside the same repository honours all of them.
  EXPECT_EQ(walk_with(t, "outer/plain", WalkOptions{}),
            (std::vector<std::string>{"outer/plain/.gitignore", "outer/plain/d.txt"}));
  // With ".git" in the root itself, the global file counts again; the root is then a repository
  // of its own, so the outer one's .gitignore still does not.
  t.mkdir("outer/plain/.git");
  EXPECT_EQ(walk_with(t, "outer/plain", opts),
            (std::vector<std::string>{"outer/plain/.gitignore", "outer/plain/b.log",
                                      "outer/plain/d.txt"}));
  // Outside any repository, .gitignore counts only with the option.
  t.write("free/.gitignore", "*.gen\n");
  t.write("free/a.gen", "x");
  EXPECT_EQ(walk_with(t, "free", opts), (std::vector<std::string>{"free/.gitignore"}));
  EXPECT_EQ(walk_with(t, "free", WalkOptions{}),
            (std::vector<std::string>{"free/.gitignore", "free/a.gen"}));
}

TEST_F(SearchWalk, OptionsPruneDropsFoldersAndFiles) {
  t.write("w/keep/a.txt", "x");
  t.write("w/skip/b.txt", "x");
  t.write("w/keep/skip.txt", "x");
  std::vector<std::string> asked;
  WalkOptions opts;
  opts.prune = [&](std::string_view path, bool is_dir) {
    asked.emplace_back(path);
    auto name = path.substr(path.rfind('/') + 1);
    return is_dir ? name == "skip" : name == "skip.txt";
  };
  EXPECT_EQ(walk_with(t, "w", opts), (std::vector<std::string>{"w/keep/a.txt"}));
  // Nothing below a pruned folder is even offered; the root is never asked.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), t.at("w/skip/b.txt")), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), t.at("w")), 0);
}

TEST_F(SearchWalk, OptionsIncludeDirsVisitsKeptFoldersBeforeTheirContents) {
  t.write("d/.gitignore", "gone/\n");
  t.write("d/sub/a.txt", "x");
  t.write("d/gone/b.txt", "x");
  t.mkdir("d/.git");
  std::filesystem::create_symlink(t.at("d/sub"), t.at("d/link"));
  WalkOptions opts;
  opts.include_dirs = true;
  opts.prune = [](std::string_view path, bool) { return path.ends_with("/.git"); };
  EXPECT_EQ(walk_with(t, "d", opts),
            (std::vector<std::string>{"d/.gitignore", "d/sub", "d/sub/a.txt"}));
  // Links are named, never entered.
  opts.include_links = true;
  EXPECT_EQ(walk_with(t, "d", opts),
            (std::vector<std::string>{"d/.gitignore", "d/link", "d/sub", "d/sub/a.txt"}));
}

} // namespace
} // namespace tarn::workspace
