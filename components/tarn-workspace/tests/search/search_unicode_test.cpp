// The search expressions' Unicode classes, word boundaries and property names, through run_search.
#include <gtest/gtest.h>

#include "search_test_util.hpp"
#include "tarn/workspace/search/content_search.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Each check runs a whole search over a real one-line file, so file reading, compiling and offset
// reporting are covered together. Expected spans are half-open byte ranges into the UTF-8 line,
// not character counts.
class UnicodeSearch : public ::testing::Test {
protected:
  // The byte ranges of the matches in a one-line file.
  Spans spans(const std::string& line, const std::string& pattern, bool regex = true,
              bool case_sensitive = true, bool whole_word = false) {
    // The same file is truncated and rewritten on each call, so rows of a table never see each
    // other's text.
    t.write("f.txt", line);
    auto r = run_search(t.at("f.txt"),
                        SearchQuery{std::nullopt, pattern, regex, case_sensitive, whole_word}, {});
    // A failed search would otherwise look like "no matches" and satisfy a row that wants an empty
    // list. An ASSERT cannot be used here because the function returns a value.
    EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message());
    Spans out;
    if (r)
      for (const auto& m : *r)
        out.emplace_back(m.match_start, m.match_end);
    return out;
  }
  SearchTree t;
  // Must stay below the tree: its initializer reads the tree's path, and it is destroyed first,
  // which restores the variable before the folder goes. It keeps the user's own configuration
  // folder out of the search.
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
};

TEST_F(UnicodeSearch, WordClassIsUnicodes) {
  struct Case {
    const char* what;
    std::string line, pattern;
    Spans want;
  };
  // Spans follow encoded lengths. In the first row U+0301 takes two bytes, so the word is 0 to 6
  // and "x" is 7 to 8. In the white space row U+180E fills bytes 1 to 4 unmatched, U+00A0 is 5 to
  // 7 and U+3000 is 8 to 11.
  const Case cases[] = {
      {"a mark joins the word", "cafe\u0301 x", "\\w+", {{0, 6}, {7, 8}}},
      {"connector punctuation", "a\u203Fb-c", "\\w+", {{0, 5}, {6, 7}}},
      {"join control", "a\u200Db", "\\w+", {{0, 5}}},
      {"astral letters", "\U0001D49C\U0001D49E!", "\\w+", {{0, 8}}},
      {"other numbers are no word", "x\u00B2", "\\w+", {{0, 1}}},
      {"\\W inside brackets", "a b1", "[\\Wa]+", {{0, 2}}},
      {"\\W with a negated class", "a1_", "[^\\W\\d]", {{0, 1}, {2, 3}}},
      {"digits of every script", "1\u0663\u00B2", "\\d", {{0, 1}, {1, 3}}},
      {"white space is the property", "a\u180Eb\u00A0c\u3000d", "\\s", {{5, 7}, {8, 11}}},
      {"\\S skips only white space", "\u180E ", "\\S", {{0, 3}}},
      {"word boundary after a mark", "cafe\u0301", "\\bcafe\\b", {}},
      {"word boundary before an other number", "x\u00B2", "\\bx\\b", {{0, 1}}},
      {"word boundary at astral letters", "\U0001D49Cx \U0001D49C", "\\b\U0001D49C\\b", {{6, 10}}},
      {"not a boundary", "ab a", "\\Bb", {{1, 2}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(c.line, c.pattern), c.want) << c.what;
}

// Here the pattern is plain text, not an expression. The first "cafe" is passed over because the
// combining mark after it is a word character, leaving no boundary; the second starts at byte 7.
TEST_F(UnicodeSearch, WholeWordWrapsTheTextInBoundaries) {
  EXPECT_EQ(spans("cafe\u0301 cafe.", "cafe", false, true, true), (Spans{{7, 11}}));
  EXPECT_EQ(spans("x\u00B2", "x", false, true, true), (Spans{{0, 1}}));
  EXPECT_EQ(spans("\u180Ex", "x", false, true, true), (Spans{{3, 4}}));
}

// The order matters: negating first would leave "b" in \P{Lu}, and folding would then bring "B" in
// as well. Folding first leaves only the "1" at 2 to 3.
TEST_F(UnicodeSearch, CaseFoldingReachesProperties) {
  struct Case {
    std::string line, pattern;
    Spans want;
  };
  // As with every other class, a property is folded first and negated after.
  const Case cases[] = {
      {"aB1\u00B5", "\\p{Lu}", {{0, 1}, {1, 2}, {3, 5}}},
      {"aB1\u00B5", "\\P{Lu}", {{2, 3}}},
      {"aB1\u00B5", "[^\\p{Lu}]", {{2, 3}}},
      {"aB1\u00B5", "[\\P{Lu}]", {{2, 3}}},
      {"aB1\u00B5", "[^\\P{Lu}]", {{0, 1}, {1, 2}, {3, 5}}},
      {"\u00B5\u03BC", "\\p{Greek}", {{0, 2}, {2, 4}}},
      {"\u212A", "[[:alpha:]]", {{0, 3}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(c.line, c.pattern, true, false), c.want) << c.pattern;
  // The same lines with case respected: "a" and U+00B5 drop out, since neither is an uppercase
  // letter, and U+00B5 is not in the Greek script itself but only folds to U+03BC.
  EXPECT_EQ(spans("aB1\u00B5", "\\p{Lu}"), (Spans{{1, 2}}));
  EXPECT_EQ(spans("\u00B5\u03BC", "\\p{Greek}"), (Spans{{2, 4}}));
}

TEST_F(UnicodeSearch, PropertyNamesAndValues) {
  struct Case {
    const char* pattern;
    std::string line;
    Spans want;
  };
  // U+0342 separates script from script extensions: its script is Inherited, so \p{Greek} and sc=
  // stop at byte 3, while scx= also takes 3 to 5. Ages are cumulative, so V2_1 still matches "a"
  // from 1.1.
  const Case cases[] = {
      {"\\p{Letter}", "a1", {{0, 1}}},
      {"\\pL", "a1", {{0, 1}}},
      {"\\p{ lowercase letter }", "aB", {{0, 1}}},
      {"\\p{gc=Nd}", "a1", {{1, 2}}},
      {"\\p{General_Category:Decimal_Number}", "a1", {{1, 2}}},
      {"\\p{gc!=Nd}", "a1", {{0, 1}}},
      {"\\P{gc!=Nd}", "a1", {{1, 2}}},
      {"\\p{digit}", "a1", {{1, 2}}},
      {"\\p{Other_Alphabetic}", "a\u0345", {{1, 3}}},
      {"\\p{OAlpha}", "a\u0345", {{1, 3}}},
      {"\\p{Other_Lowercase}", "a\u02B0", {{1, 3}}},
      {"\\p{Hyphen}", "a-", {{1, 2}}},
      {"\\p{White_Space}", "a\u2028", {{1, 4}}},
      {"\\p{isAlphabetic}", "1a", {{1, 2}}},
      {"\\p{Greek}", "a\u03B1\u0342", {{1, 3}}},
      {"\\p{sc=Grek}", "a\u03B1\u0342", {{1, 3}}},
      {"\\p{scx=Greek}", "a\u03B1\u0342", {{1, 3}, {3, 5}}},
      {"\\p{Inherited}", "a\u0342", {{1, 3}}},
      {"\\p{Sc}", "$a", {{0, 1}}},
      {"\\p{LC}", "a\u01C5\u02B0", {{0, 1}, {1, 3}}},
      {"\\p{Cf}", "a\u200B", {{1, 4}}},
      {"\\p{age=1.1}", "a\u20AC", {{0, 1}}},
      {"\\p{Age=V2_1}", "a\u20AC", {{0, 1}, {1, 4}}},
      {"\\p{wb=ALetter}", "a.", {{0, 1}}},
      {"\\p{Any}", "a", {{0, 1}}},
      {"\\p{ASCII}", "a\u00E9", {{0, 1}}},
      {"\\p{Assigned}", "a\U000E0080", {{0, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(c.line, c.pattern), c.want) << c.pattern;
}

// Two refusals are told apart: an unknown name, as in nope=Greek, and a known name whose value is
// not accepted, as in gc=Greek.
TEST(SearchRegexFrontEnd, UnknownPropertiesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\p{Nope}", "Unicode property not found"},
      {"\\p{InGreek}", "Unicode property not found"}, // blocks are not properties here
      {"\\p{word}", "Unicode property not found"},
      {"\\p{Kawi}", "Unicode property not found"}, // newer than the engine's Unicode
      {"\\p{Full_Composition_Exclusion}", "Unicode property not found"},
      {"\\p{Script}", "Unicode property not found"},
      {"\\p{Bidi_Class=L}", "Unicode property value not found"},
      {"\\p{Block=Greek}", "Unicode property value not found"},
      {"\\p{sc=Unknown}", "Unicode property value not found"},
      {"\\p{gc=Greek}", "Unicode property value not found"},
      {"\\p{nope=Greek}", "Unicode property not found"},
      {"\\p{Greek", "unclosed Unicode class literal"},
  };
  for (const auto& [pattern, error] : cases) {
    auto r = SearchRegex::compile(pattern, false);
    // The error may be read only after a refusal, so a pattern that compiles ends the test here
    // and later rows are not tried.
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_EQ(r.error(), error) << pattern;
  }
}

} // namespace
} // namespace tarn::workspace
