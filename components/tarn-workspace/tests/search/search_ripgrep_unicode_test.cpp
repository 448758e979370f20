// The search's expressions against ripgrep 13 on the same files: where the engine gives up at one
// start position, Unicode's classes and word boundaries (decomposed and astral text, marks,
// connector punctuation, white space), property names, and every code point against each
// property. ripgrep gets whole-word queries as "\bTEXT\b" (never -w), as the search wraps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <tuple>

#include "ripgrep.hpp"
#include "search_test_util.hpp"
#include "tarn/process/process.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/search/content_search.hpp"

namespace tarn::workspace {
namespace {

using testing::SearchTree;

struct Hit {
  std::string file;
  std::uint64_t line, start, end;
  auto operator<=>(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Hit& h) {
  return o << h.file << ":" << h.line << ":" << h.start << "-" << h.end;
}

// ripgrep's matches as "file:line:column:" with every match's text replaced by nothing, so the
// end is the start: the length comes from a second run printing the match itself.
std::vector<Hit> ripgrep(const std::string& root, const std::string& pattern, bool ignore_case) {
  std::vector<Hit> hits;
  auto r = process::run(
      {.program = "rg",
       .args = {"--no-config", "--hidden", "--vimgrep", "--only-matching", "--no-heading",
                "--regex-size-limit", "10M", ignore_case ? "-i" : "-s", "-e", pattern, "--", "."},
       .cwd = root});
  EXPECT_TRUE(r && r->status && r->status->code != 2)
      << pattern << ": " << (r ? r->stderr_bytes : r.error());
  if (!r)
    return hits;
  std::istringstream lines(r->stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    // path:line:column:text, the column 1-based in bytes; the path holds no ":" here.
    const std::size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
    const std::uint64_t start = std::stoull(line.substr(b + 1, c - b - 1)) - 1;
    hits.push_back({line.substr(2, a - 2), std::stoull(line.substr(a + 1, b - a - 1)), start,
                    start + (line.size() - c - 1)});
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::vector<Hit> ours(const std::string& root, const SearchQuery& q) {
  SearchOptions o;
  o.max_results = 10000000;
  o.max_file_size = 64 << 20;
  auto r = run_search(root, q, o);
  EXPECT_TRUE(r.has_value()) << q.pattern << ": " << (r ? "" : r.error().message());
  std::vector<Hit> hits;
  if (r)
    for (const auto& m : *r)
      hits.push_back(
          {m.file_path.substr(root.size() + 1), m.line_number, m.match_start, m.match_end});
  std::sort(hits.begin(), hits.end());
  return hits;
}

class RipgrepUnicode : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::have_rg())
      GTEST_SKIP() << "ripgrep is not installed";
  }
  SearchTree t;
  testing::EnvOverride config{"XDG_CONFIG_HOME", t.root() + "/.cfg"};
  testing::EnvOverride home{"HOME", t.root()};
};

TEST_F(RipgrepUnicode, SameMatchesOnUnicodeText) {
  t.write("limit.txt", std::string(30, 'a') + "b\nb " + std::string(40, 'a') + "c b\n");
  t.write("words.txt",
          "cafe\u0301 caf\u00E9 cafe cafe_x\n"            // decomposed, precomposed, plain
          "x\u00B2 x\u2082 x1 x_ x\u203Fy x\u2040y\n"     // other numbers, connector punctuation
          "a\u180Eb a\u00A0b a\u2003b a\u200Bb\t\u3000\n" // white space and what is not
          "\U0001D49C\U0001D49E x \U00010400\U00010428 \U0001F600\U0001F600\n" // astral
          "\u0915\u093F\u0928\u093E\u0930\u093E \u0661\u0662\u0663 \u096F\n"   // marks, digits
          "a\u200Db a\u200Cb \uFF21\uFF22 \u03B1\u0342\u03B2\n"
          "\u212A k K \u017F s S \u00B5 \u03BC \u039C \u1E9E \u00DF\n");
  // An ignore rule ending in a lone backslash matches nothing, not even its own name.
  t.mkdir(".git");
  t.write(".gitignore", "trail\\\n");
  t.write("trail\\", "cafe in trail\n");
  struct Case {
    std::string pattern;
    bool regex, ignore_case, whole_word;
  };
  const Case cases[] = {
      {"(?:a+)+c|b", true, false, false},
      {"cafe", false, false, true},
      {"x", false, false, true},
      {"a", false, false, true},
      {"b", false, true, true},
      {"\\s+", true, false, false},
      {"\\S+", true, false, false},
      {"\\w+", true, false, false},
      {"\\W+", true, false, false},
      {"\\d+", true, false, false},
      {"\\D+", true, false, false},
      {"\\b\\w+\\b", true, false, false},
      {"[\\w\\s]+", true, false, false},
      {"[^\\w\\s]+", true, false, false},
      {"[\\W\\d]+", true, false, false},
      {"\\p{Letter}+", true, false, false},
      {"\\pL\\pM*", true, false, false},
      {"\\p{gc=Nd}", true, false, false},
      {"\\p{Other_Alphabetic}", true, false, false},
      {"\\p{Greek}+", true, false, false},
      {"\\p{scx=Greek}+", true, false, false},
      {"\\p{Lu}", true, true, false},
      {"\\P{Lu}+", true, true, false},
      {"[^\\p{Ll}\\s]+", true, true, false},
      {"\\p{Emoji}", true, false, false},
      {"\\p{Pc}", true, false, false},
      {"k", false, true, false},
      {"s", false, true, false},
      {"\u00B5", false, true, false},
      {"\u00DF", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.regex ? " regex" : "") + (c.ignore_case ? " -i" : "") +
                 (c.whole_word ? " word" : ""));
    std::string rg_pattern = c.regex ? c.pattern : test::rg_escape(c.pattern);
    if (c.whole_word)
      rg_pattern = "\\b" + rg_pattern + "\\b";
    const auto theirs = ripgrep(t.root(), rg_pattern, c.ignore_case);
    EXPECT_EQ(ours(t.root(), {std::nullopt, c.pattern, c.regex, !c.ignore_case, c.whole_word}),
              theirs);
    EXPECT_FALSE(theirs.empty());
  }
}

// Every code point (but NUL, the line ends and the surrogates) on a line of its own, against
// each class: both must pick the same lines.
TEST_F(RipgrepUnicode, EveryCodePointAgainstEachProperty) {
  std::string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c == U'\n' || c == U'\r' || (c >= 0xD800 && c <= 0xDFFF))
      continue;
    append_utf8(all, c);
    all += '\n';
  }
  t.write("all.txt", all);
  std::vector<std::pair<std::string, bool>> classes = {
      {"\\w", false},        {"\\d", false}, {"\\s", false},      {"\\W", false},
      {"\\w", true},         {".", false},   {"\\p{Any}", false}, {"\\p{Assigned}", false},
      {"\\p{ASCII}", false},
  };
  for (const char* gc : {"L",  "LC", "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc", "Me", "N",
                         "Nd", "Nl", "No", "P",  "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "S",
                         "Sm", "Sk", "So", "Z",  "Zs", "Zl", "Zp", "C",  "Cc", "Cf", "Co", "Cn"})
    classes.emplace_back(std::string("\\p{gc=") + gc + "}", false);
  for (const char* b : {"ASCII_Hex_Digit",
                        "Alphabetic",
                        "Bidi_Control",
                        "Bidi_Mirrored",
                        "Case_Ignorable",
                        "Cased",
                        "Changes_When_Casefolded",
                        "Changes_When_Casemapped",
                        "Changes_When_Lowercased",
                        "Changes_When_Titlecased",
                        "Changes_When_Uppercased",
                        "Dash",
                        "Default_Ignorable_Code_Point",
                        "Deprecated",
                        "Diacritic",
                        "Emoji",
                        "Emoji_Component",
                        "Emoji_Modifier",
                        "Emoji_Modifier_Base",
                        "Emoji_Presentation",
                        "Extended_Pictographic",
                        "Extender",
                        "Grapheme_Base",
                        "Grapheme_Extend",
                        "Grapheme_Link",
                        "Hex_Digit",
                        "Hyphen",
                        "IDS_Binary_Operator",
                        "IDS_Trinary_Operator",
                        "ID_Continue",
                        "ID_Start",
                        "Ideographic",
                        "Join_Control",
                        "Logical_Order_Exception",
                        "Lowercase",
                        "Math",
                        "Noncharacter_Code_Point",
                        "Other_Alphabetic",
                        "Other_Default_Ignorable_Code_Point",
                        "Other_Grapheme_Extend",
                        "Other_ID_Continue",
                        "Other_ID_Start",
                        "Other_Lowercase",
                        "Other_Math",
                        "Other_Uppercase",
                        "Pattern_Syntax",
                        "Pattern_White_Space",
                        "Prepended_Concatenation_Mark",
                        "Quotation_Mark",
                        "Radical",
                        "Regional_Indicator",
                        "Sentence_Terminal",
                        "Soft_Dotted",
                        "Terminal_Punctuation",
                        "Unified_Ideograph",
                        "Uppercase",
                        "Variation_Selector",
                        "White_Space",
                        "XID_Continue",
                        "XID_Start"})
    classes.emplace_back(std::string("\\p{") + b + "}", false);
  for (const char* other : {"\\p{Greek}", "\\p{Latin}", "\\p{Han}", "\\p{Common}", "\\p{Inherited}",
                            "\\p{scx=Greek}", "\\p{scx=Deva}", "\\p{age=6.0}", "\\p{Age=V14_0}",
                            "\\p{wb=ALetter}", "\\p{sb=Upper}", "\\p{gcb=Extend}"})
    classes.emplace_back(other, false);
  for (const char* folded : {"\\p{Lu}", "\\p{Ll}", "\\p{Greek}", "\\P{Lu}", "\\p{Other_Lowercase}"})
    classes.emplace_back(folded, true);

  // A million lines take a while: the classes are taken eight at a time, both searches at once.
  const std::string root = t.root();
  const auto both = [&root](const std::string& pattern, bool ignore_case) {
    return std::pair{ours(root, {std::nullopt, pattern, true, !ignore_case, false}),
                     ripgrep(root, pattern, ignore_case)};
  };
  std::vector<std::future<std::pair<std::vector<Hit>, std::vector<Hit>>>> runs;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    if (k >= 8)
      runs[k - 8].wait();
    runs.push_back(std::async(std::launch::async, both, classes[k].first, classes[k].second));
  }
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const auto& [pattern, ignore_case] = classes[k];
    const auto [mine, theirs] = runs[k].get();
    EXPECT_EQ(mine.size(), theirs.size()) << pattern << (ignore_case ? " -i" : "");
    if (mine != theirs) {
      std::vector<Hit> only_ours, only_theirs;
      std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                          std::back_inserter(only_ours));
      std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                          std::back_inserter(only_theirs));
      ADD_FAILURE() << pattern << (ignore_case ? " -i" : "") << ": " << only_ours.size()
                    << " lines only ours (first " << (only_ours.empty() ? Hit{} : only_ours[0])
                    << "), " << only_theirs.size() << " only rg's (first "
                    << (only_theirs.empty() ? Hit{} : only_theirs[0]) << ")";
    }
  }
}

// Whether ripgrep compiles the expression (it exits with 2 and a parse error when not).
bool rg_compiles(const std::string& root, const std::string& pattern, bool ignore_case) {
  auto r = process::run(
      {.program = "rg",
       .args = {"--no-config", "-q", ignore_case ? "-i" : "-s", "-e", pattern, "--", "."},
       .cwd = root});
  return r && r->status && r->status->code != 2;
}

// ripgrep's hits without the empty ones it reports between the bytes of one character: a match
// never splits a character here.
std::vector<Hit> whole_characters(const std::string& root, std::vector<Hit> hits) {
  std::vector<Hit> out;
  for (const Hit& h : hits) {
    if (h.start == h.end) {
      std::ifstream in(root + "/" + h.file, std::ios::binary);
      std::string line;
      for (std::uint64_t n = 0; n < h.line && std::getline(in, line); ++n) {
      }
      if (h.start < line.size() && (static_cast<unsigned char>(line[h.start]) & 0xC0) == 0x80)
        continue;
    }
    out.push_back(h);
  }
  return out;
}

// The hits only one side has, for the failure message.
std::string difference(const std::vector<Hit>& mine, const std::vector<Hit>& theirs) {
  std::vector<Hit> only_ours, only_theirs;
  std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                      std::back_inserter(only_theirs));
  std::ostringstream out;
  out << "only ours:";
  for (const Hit& h : only_ours)
    out << " " << h;
  out << "; only rg's:";
  for (const Hit& h : only_theirs)
    out << " " << h;
  return out.str();
}

// The class syntax beyond a plain union (set operations, nested negated classes, ASCII classes
// folded before their negation), ASCII mode, counted repetition with spaces and repeated groups
// that match empty: the same matches as ripgrep, in both case modes. Two known differences stay
// out of the table: a "*" over a group that can match empty ("(a*|b)*" on "bbb" is an empty match
// here, as in RE2 and PCRE2, and "bbb" in ripgrep), and ripgrep's own loss of the text before a
// later match of the same line ("\Bb" on "bbb" finds one "b" there, two here).
TEST_F(RipgrepUnicode, ClassSyntaxAsciiModeAndRepetitions) {
  t.write("f.txt", "ab\nabc 123 xyz\nkelvin K \u212A k\nlong \u017F s\nx[y]z xq -a- ^\n"
                   "bbb b\ncaf\u00E9 \u00C9T\u00C9 \u0394\u03B4 \u00DF\u1E9E\n:foo: [:]\n");
  const char* patterns[] = {
      "[\\w--\\d]+",
      "[a-z&&[^aeiou]]+",
      "[\\pL--\\p{Ll}]",
      "[a-c~~b-d]",
      "[\\w&&\\d]",
      "[[:alpha:]--k]+",
      "[^k--K]",
      "[a-c&&b-d&&c]",
      "[a-z--[aeiou]--[k-m]]+",
      "[\\w~~\\d]",
      "[x[^xyz]]+",
      "[^[^a]]",
      "[^[^ab][^b]]",
      "[--]+",
      "[---a]+",
      "[[^a]&&[^b]]+",
      "[[:^alpha:]]+",
      "[^[:^alpha:]]+",
      "[[:^lower:]]+",
      "[[:^upper:]]+",
      "[[:^alnum:]]+",
      "[[:^word:]]+",
      "[^[:^lower:]]+",
      "[[:foo:]]",
      "[[:alpha]]",
      "[--a]",
      "[a--]",
      "[]a]",
      "[^]a]+",
      "[-a]",
      "[a-]",
      "[\\^a]",
      "[\\p{Greek}&&\\p{Ll}]",
      "[\\p{L}--[a-z]]+",
      "(?-u)\\w+",
      "(?-u:\\b)b",
      "(?-u:\\d)",
      "(?-u:[a-z])",
      "(?-u)[[:alpha:]]+",
      "(?-u)(?i)k",
      "(?i)(?-u:[k])",
      "(?-u:\\s)+",
      "(?-u)\\x41",
      "(?-u)[a-z&&[^aeiou]]+",
      "b{ 1 }",
      "b{ 1 , 2 }",
      "b{1,}",
      "(?x) b { 2 }",
      "(a?|b)+",
      "(?:\\s?|\\w)+",
      "(a|ab)(c|bcd)",
      "(?U)b+",
      "(?U)b+?",
      "x*?",
      "\\bb\\b",
      "^.{2,3}",
      "(?i)\u00DF",
      "(?i)\u0394+",
  };
  for (const char* pattern : patterns)
    for (const bool ignore_case : {false, true}) {
      SCOPED_TRACE(std::string(pattern) + (ignore_case ? " -i" : ""));
      ASSERT_TRUE(rg_compiles(t.root(), pattern, ignore_case));
      const auto mine = ours(t.root(), {std::nullopt, pattern, true, !ignore_case, false});
      const auto theirs = whole_characters(t.root(), ripgrep(t.root(), pattern, ignore_case));
      EXPECT_TRUE(mine == theirs) << difference(mine, theirs);
    }
}

// Class expressions built from a few members, sets and operators, each pair under each operator,
// plain and negated: both engines compile the same ones and match the same text.
TEST_F(RipgrepUnicode, GeneratedClassesMatchAsRipgrep) {
  t.write("f.txt", "kelvin K \u212A k long \u017F s S\nabc XYZ 0129 _-] ^[\n\u00B5\u03BC\u039C "
                   "\u00E9\u00C9 \u03C3\u03C2\u03A3\n");
  const std::vector<std::string> items = {"a-z",        "k",    "\\w",        "[:alpha:]",
                                          "[:^lower:]", "[^s]", "\\p{Greek}", "\\W"};
  const std::vector<std::string> ops = {"", "&&", "--", "~~"};
  std::vector<std::pair<std::string, bool>> cases;
  for (const auto& a : items)
    for (const auto& op : ops)
      for (const auto& b : items)
        for (const char* neg : {"", "^"})
          for (const bool ignore_case : {false, true})
            cases.emplace_back(std::string("[") + neg + a + op + b + "]+", ignore_case);
  // Three operands, left to right.
  for (const auto& op1 : ops)
    for (const auto& op2 : ops)
      for (const bool ignore_case : {false, true})
        cases.emplace_back("[\\w" + op1 + "[k-s]" + op2 + "[^m]]+", ignore_case);

  // ripgrep's answer, or nullopt where it does not compile the expression.
  const std::string root = t.root();
  const auto theirs = [&root](const std::string& pattern, bool ignore_case) {
    return rg_compiles(root, pattern, ignore_case)
               ? std::make_optional(ripgrep(root, pattern, ignore_case))
               : std::nullopt;
  };
  std::vector<std::future<std::optional<std::vector<Hit>>>> runs;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    if (k >= 8)
      runs[k - 8].wait();
    runs.push_back(std::async(std::launch::async, theirs, cases[k].first, cases[k].second));
  }
  std::size_t compared = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [pattern, ignore_case] = cases[k];
    SCOPED_TRACE(pattern + (ignore_case ? " -i" : ""));
    const auto rg = runs[k].get();
    auto mine = run_search(root, {std::nullopt, pattern, true, !ignore_case, false}, {});
    ASSERT_EQ(mine.has_value(), rg.has_value()) << (mine ? "" : mine.error().message());
    if (!rg)
      continue;
    const auto mine_hits = ours(root, {std::nullopt, pattern, true, !ignore_case, false});
    const auto theirs = whole_characters(root, *rg);
    EXPECT_TRUE(mine_hits == theirs) << difference(mine_hits, theirs);
    ++compared;
  }
  EXPECT_GT(compared, cases.size() / 2);
}

// What ripgrep takes as bytes but a search over decoded text cannot match, and what no
// translation exists for, fails with the engine's cause; nothing answers silently empty.
TEST(SearchRegexFrontEnd, AsciiModeRefusesWhatCanMatchInvalidUtf8) {
  const std::pair<const char*, const char*> cases[] = {
      {"(?-u).", "pattern can match invalid UTF-8"},
      {"(?-u)[\\x80-\\xFF]", "pattern can match invalid UTF-8"},
      {"(?-u)\\xFF", "pattern can match invalid UTF-8"},
      {"(?-u)[^a]", "pattern can match invalid UTF-8"},
      {"(?-u)\\W", "pattern can match invalid UTF-8"},
      {"(?-u)\\B", "pattern can match invalid UTF-8"},
      {"(?-u)[[:^alpha:]]", "pattern can match invalid UTF-8"},
      {"(?-u)\u00E9", "Unicode not allowed here"},
      {"(?-u)[\u00E9]", "Unicode not allowed here"},
      {"(?-u)\\pL", "Unicode not allowed here"},
      {"[a&&b]", "empty character classes are not allowed"},
      {"[&&a]", "empty character classes are not allowed"},
      {"[^\\x00-\\x{10FFFF}]", "empty character classes are not allowed"},
      {"[a-&&b]", "invalid character class range, the start must be <= the end"},
      {"b{1, }", "repetition quantifier expects a valid decimal"},
      {"b{1 2}", "unclosed counted repetition"},
  };
  for (const auto& [pattern, cause] : cases) {
    SearchTree t;
    t.write("f.txt", "a\n");
    auto r = run_search(t.root(), {std::nullopt, pattern, true, true, false}, {});
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_EQ(r.error().message(), std::string("regex error: ") + cause) << pattern;
  }
}

} // namespace
} // namespace tarn::workspace
