// Grouped results, replace preview and apply, and the file-name search.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "search_test_util.hpp"
#include "tarn/workspace/search/file_search.hpp"
#include "tarn/workspace/search/search_grouping.hpp"
#include "tarn/workspace/search/search_replace.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

class SearchResults : public ::testing::Test {
protected:
  // The fields go by position: no value, pattern, regex, case-sensitive, whole word. The last
  // three are all bool, so swapping two of them would still compile.
  static SearchQuery lit(std::string p, bool cs = true) {
    return {std::nullopt, p, false, cs, false};
  }
  static SearchQuery re(std::string p, bool cs = true) {
    return {std::nullopt, p, true, cs, false};
  }
  SearchTree t;
  // This has to stay below t, since members are initialised in declaration order and the value
  // uses t.root(). It points configuration lookups into the tree instead of the user's own folder.
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
};

TEST_F(SearchResults, GroupsWithContextAndComponentOrder) {
  t.write("a-b.txt", "hit\n");
  t.write("a/b.txt", "l1\nhit hit\nl3\r\nl4\nl5\n");
  SearchOptions o;
  o.context_lines = 2;
  auto r = search_grouped(t.root(), lit("hit"), o);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  // Compared as plain strings, "a-b.txt" would come first, because "-" sorts before "/". By
  // component, "a" is a prefix of "a-b.txt" and so its file leads.
  EXPECT_EQ((*r)[0].file_path, t.at("a/b.txt"));
  EXPECT_EQ((*r)[1].file_path, t.at("a-b.txt"));
  const auto& g = (*r)[0];
  EXPECT_EQ(g.line_count, 5u);
  ASSERT_EQ(g.matches.size(), 2u);
  for (const auto& m : g.matches) {
    ASSERT_EQ(m.before_context.size(), 1u);
    EXPECT_EQ(m.before_context[0].line_number, 1u);
    ASSERT_EQ(m.after_context.size(), 2u);
    // The line ends in "\r\n" in the file, and neither byte may show in the context.
    EXPECT_EQ(m.after_context[0].text, "l3");
    EXPECT_EQ(m.after_context[1].line_number, 4u);
  }
  EXPECT_EQ(g.matches[1].match_start, 4u);
  EXPECT_TRUE((*r)[1].matches[0].before_context.empty());
  EXPECT_TRUE((*r)[1].matches[0].after_context.empty());
  // Finding nothing is a successful, empty result and not an error.
  EXPECT_TRUE(search_grouped(t.root(), lit("nothing-here"), o)->empty());
}

TEST_F(SearchResults, GroupOfUnreadableFileHasNoContext) {
  t.write("bad.txt", "hit\n\xFF\n");
  SearchOptions o;
  o.context_lines = 3;
  auto r = search_grouped(t.root(), lit("hit"), o);
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ((*r)[0].line_count, 0u);
  EXPECT_TRUE((*r)[0].matches[0].after_context.empty());
}

TEST(SearchReplaceLine, LiteralModes) {
  // Matches are taken left to right without overlap: "aa" at 0 and at 2.
  EXPECT_EQ(replace_literal("aaaa", "aa", true, "b"), "bb");
  EXPECT_EQ(replace_literal("xFOOy fooz", "Foo", false, "_"), "x_y _z");
  // An empty needle matches before each character and at the end, so "ab" takes three insertions.
  EXPECT_EQ(replace_literal("ab", "", false, "-"), "-a-b-");
  // Case folding has to reach beyond ASCII: the text and the needle differ in the case of all
  // three letters and still make one match.
  EXPECT_EQ(replace_literal("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", false, "x"), "x");
}

TEST_F(SearchResults, PreviewEditsAndTemplates) {
  t.write("f.txt", "aaaa\nab-cd\n");
  auto p = replace_preview(t.root(), lit("aa"), "b");
  ASSERT_TRUE(p && p->size() == 1);
  // The search finds "aa" at 0, 1 and 2, overlaps included, hence three edits. Each edit holds the
  // whole line after replacement, which does not overlap and so gives "bb".
  ASSERT_EQ((*p)[0].edits.size(), 3u);
  for (const auto& e : (*p)[0].edits)
    EXPECT_EQ(e.replacement, "bb");
  struct Case {
    std::string pattern, replacement, line;
  };
  // Each pattern needs a "b" or a "-", so it matches in "ab-cd" and not in "aaaa", and the last
  // edit is that line. An unknown or unmatched group expands to nothing, while a lone "$" or an
  // unclosed "${1" stays as text.
  const Case cases[] = {
      {"(\\w)(\\w)-", "$2$1", "bacd"},
      {"(\\w)(\\w)-", "$$1", "$1cd"},
      {"(\\w)(\\w)-", "${nope}", "cd"},
      {"(?P<x>\\w)b", "[${x}]", "[a]-cd"},
      {"(\\w)b", "$1a", "-cd"}, // "$1a" names the group "1a", which does not exist
      {"b", "$", "a$-cd"},
      {"b", "${1", "a${1-cd"},
      {"(b)|(z)", "<$2>", "a<>-cd"},
  };
  for (const auto& c : cases) {
    auto r = replace_preview(t.root(), re(c.pattern), c.replacement);
    ASSERT_TRUE(r.has_value()) << c.pattern;
    ASSERT_FALSE(r->empty()) << c.pattern;
    EXPECT_EQ((*r)[0].edits.back().replacement, c.line) << c.pattern << " / " << c.replacement;
  }
  auto empty = replace_preview(t.root(), re("x|"), "-");
  ASSERT_TRUE(empty.has_value());
  // "x|" matches empty at positions 0 to 4 of "aaaa", which puts in five dashes.
  EXPECT_EQ((*empty)[0].edits[0].replacement, "-a-a-a-a-");
  auto bad = replace_preview(t.root(), re("("), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("regex error: "));
}

TEST_F(SearchResults, ApplyKeepsEndingsAndCounts) {
  t.write("crlf.txt", "one foo foo\r\ntwo\r\nfoo three\r\n");
  t.write("nofinal.txt", "x\nfoo");
  t.write("bad.txt", "foo \xFF\n");
  ::chmod(t.at("crlf.txt").c_str(), 0640);
  auto r = replace_apply(t.root(), lit("foo"), "bar");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(t.read("crlf.txt"), "one bar bar\r\ntwo\r\nbar three\r\n");
  EXPECT_EQ(t.read("nofinal.txt"), "x\nbar");
  EXPECT_EQ(t.read("bad.txt"), "foo \xFF\n");
  // The undecodable file is left as it was and reported in errors, without failing the call or
  // stopping the other two. Replacements count matches, not lines: two and one in crlf.txt, one in
  // nofinal.txt.
  EXPECT_EQ(r->files_modified, 2u);
  EXPECT_EQ(r->replacements_made, 4u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].first, t.at("bad.txt"));
  EXPECT_EQ(r->errors[0].second, "stream did not contain valid UTF-8");
  struct stat st;
  ASSERT_EQ(::stat(t.at("crlf.txt").c_str(), &st), 0);
  // The mode has to survive the rewrite; the mask removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SearchResults, ApplyNeverWritesALineThatChanged) {
  t.write("a.txt", "foo 1\nkeep\nfoo 2\n");
  t.write("b.txt", "foo b\n");
  auto preview = replace_preview(t.root(), lit("foo"), "bar");
  ASSERT_TRUE(preview && preview->size() == 2);
  // Someone edits one matched line of a.txt, and shortens b.txt, after the search.
  t.write("a.txt", "foo 1\nkeep\nfoo 2 edited\n");
  t.write("b.txt", "");
  auto r = apply_replace_preview(t.root(), *preview);
  // "foo 1" in a.txt still matches the preview, yet it is not replaced either: one stale line
  // holds back the whole file. Its two edits give a single error, as b.txt does.
  EXPECT_EQ(r.files_modified, 0u);
  EXPECT_EQ(r.replacements_made, 0u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(t.read("a.txt"), "foo 1\nkeep\nfoo 2 edited\n");
  EXPECT_EQ(t.read("b.txt"), "");
  EXPECT_NE(r.errors[0].second.find("changed since the search"), std::string::npos);
}

// The grouped search, the replace preview and replace apply keep a line whose first start
// positions reach the engine's match limit.
TEST_F(SearchResults, MatchLimitAtOnePositionKeepsTheLine) {
  // No "c" follows the letters, so at each of the first 30 positions "(?:a+)+c" can split the run
  // in exponentially many ways before it fails. The "b" at offset 30 must still be found.
  const std::string run(30, 'a');
  t.write("f.txt", run + "b\nb\n");
  const SearchQuery q = re("(?:a+)+c|b");
  auto grouped = search_grouped(t.root(), q, {});
  ASSERT_TRUE(grouped && grouped->size() == 1);
  ASSERT_EQ((*grouped)[0].matches.size(), 2u);
  EXPECT_EQ((*grouped)[0].matches[0].match_start, 30u);
  auto preview = replace_preview(t.root(), q, "X");
  ASSERT_TRUE(preview && preview->size() == 1);
  ASSERT_EQ((*preview)[0].edits.size(), 2u);
  EXPECT_EQ((*preview)[0].edits[0].replacement, run + "X");
  auto applied = replace_apply(t.root(), q, "X");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->replacements_made, 2u);
  EXPECT_EQ(t.read("f.txt"), run + "X\nX\n");
}

TEST(FileNameScore, WorkedValues) {
  // The values fit together by differences. "my_record.rs" is five characters longer than
  // "main.rs" and scores five less for "mr"; "MAIN" loses 400 against "main", 100 for each letter
  // in the wrong case.
  EXPECT_EQ(score_file_name("main.rs", "mr"), 1395);
  EXPECT_EQ(score_file_name("main.rs", "main"), 2497);
  EXPECT_EQ(score_file_name("main.rs", "MAIN"), 2097);
  EXPECT_EQ(score_file_name("my_record.rs", "mr"), 1390);
  EXPECT_EQ(score_file_name("README.md", "rm"), 693);
  EXPECT_EQ(score_file_name("my_app_index.ts", "main"), 2489);
  EXPECT_EQ(score_file_name("Main.java", "main"), 2395);
  EXPECT_EQ(score_file_name("domain.rs", "main"), 1995);
  // The letters must all occur in order, and "mi.rs" has no "a". An empty query scores 0 instead
  // of having no value, which lets the walk below list files with "".
  EXPECT_FALSE(score_file_name("mi.rs", "main").has_value());
  EXPECT_EQ(score_file_name("x", ""), 0);
}

TEST_F(SearchResults, FileNameWalk) {
  t.write("proj/src/main.rs", "");
  t.write("proj/.env", "");
  t.write("proj/.github/ci.yml", "");
  t.write("proj/node_modules/m.js", "");
  // "Build" and "build" differ only in case: the lower-case folder is skipped and the other is
  // searched.
  t.write("proj/Build/b.rs", "");
  t.write("proj/build/c.rs", "");
  t.write("proj/tests/t.rs", "");
  // "deep" and 18 folders named "d" make 19 levels, so a file in the last one is at depth 20, the
  // deepest that is listed.
  std::string deep = "proj/deep";
  for (int i = 0; i < 18; ++i)
    deep += "/d";
  t.write(deep + "/at20.rs", "");   // depth 20 below proj
  t.write(deep + "/d/at21.rs", ""); // depth 21
  // The link is listed under its own name but not entered, so main.rs appears once in the results.
  std::filesystem::create_directory_symlink(t.at("proj/src"), t.at("proj/srclink"));
  auto names = [&](std::optional<SearchFileOptions> o, std::string root = "") {
    std::vector<std::string> out;
    for (auto& m : search_file_names(root.empty() ? t.at("proj") : root, "", o))
      out.push_back(m.name);
    // Sorting by name keeps the comparisons below independent of the order in which the search
    // returns its matches.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(std::nullopt),
            (std::vector<std::string>{"at20.rs", "b.rs", "main.rs", "srclink", "t.rs"}));
  SearchFileOptions hidden;
  hidden.include_hidden = true;
  // Asking for hidden entries brings in .env and the content of .github, but node_modules and
  // build stay skipped.
  EXPECT_EQ(names(hidden), (std::vector<std::string>{".env", "at20.rs", "b.rs", "ci.yml", "main.rs",
                                                     "srclink", "t.rs"}));
  SearchFileOptions globs;
  globs.include = std::vector<std::string>{"*.rs"};
  globs.exclude = std::vector<std::string>{"*test*"};
  // t.rs has no "test" in its own name; it goes because the exclude glob also sees its folder
  // "tests".
  EXPECT_EQ(names(globs), (std::vector<std::string>{"at20.rs", "b.rs", "main.rs"}));
  globs.include = std::vector<std::string>{"["};
  // An include list whose one glob is malformed matches nothing, rather than counting as no
  // filter.
  EXPECT_TRUE(names(globs).empty());
  // The skipped folder names apply to the search root as well.
  EXPECT_TRUE(names(std::nullopt, t.at("proj/build")).empty());
  EXPECT_TRUE(names(std::nullopt, ".").empty());
  SearchFileOptions limit;
  limit.max_results = 0;
  // A limit of 0 means no results, not an unlimited number.
  EXPECT_TRUE(names(limit).empty());
  auto best = search_file_names(t.at("proj"), "main", std::nullopt);
  ASSERT_FALSE(best.empty());
  EXPECT_EQ(best[0].path, t.at("proj/src/main.rs"));
  // This is the value "main.rs" gets in WorkedValues, so the folders above the file do not change
  // its score.
  EXPECT_EQ(best[0].score, 2497);
}

} // namespace
} // namespace tarn::workspace
