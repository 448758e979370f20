// RegexFilter: what it reads from patterns, on small cases for each rule of the syntax, and
// against Oniguruma itself on every pattern of real grammars over real lines: a filter that rules
// out a match Oniguruma finds would lose tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"
#include "tarn/textmate/regex_check.hpp"
#include "tarn/textmate/rule/regex_filter.hpp"
#include "tarn/textmate/rule/regex_source.hpp"

namespace tarn::textmate {
namespace {

namespace fs = std::filesystem;

struct MatchCase {
  const char* pattern;
  const char* text;
  std::size_t start;
  bool may_match;
};

TEST(RegexFilter, RequiredTextsRuleOutOnlyWhatCannotMatch) {
  const MatchCase cases[] = {
      // Texts in the body and in look-aheads, at or after the start.
      {R"(([a-z]+)(?=\s*\.\s*prototype\b))", "a.b = c", 0, false},
      {R"(([a-z]+)(?=\s*\.\s*prototype\b))", "a.prototype", 0, true},
      {"foo", "foo bar", 1, false},
      {"foo", "a foo", 1, true},
      {R"(\$\{)", "$ {", 0, false},
      {R"(\$\{)", "${", 0, true},
      {"a\\tb", "a b", 0, false},
      {"a\\tb", "a\tb", 0, true},
      // Alternatives: one of their texts.
      {"cat|dog", "hotdog", 0, true},
      {"cat|dog", "cow", 0, false},
      {"(?:x|cat)y|dog", "xy", 0, true},
      // What may occur zero times is not required.
      {"colou?r", "color", 0, true},
      {"ab*c", "ac", 0, true},
      {"ab{0,2}c", "ac", 0, true},
      {"ab{2}?c", "ac", 0, true}, // a fixed interval made optional
      {"x(?:abc){0}y", "xy", 0, true},
      {"x(?:abc)*y", "xy", 0, true},
      {"x(?:abc)+y", "xy", 0, false},
      // Look-behinds read before the start; negative look-arounds require nothing.
      {"(?<=foo)bar", "foobar", 3, true},
      {"(?<!foo)bar", "bar", 0, true},
      {"a(?!bc)", "ad", 0, true},
      // Escapes with arguments: their digits and braces are no literal text.
      {R"(\p{upper}x)", "Ax", 0, true},
      {R"(\x41B)", "AB", 0, true},
      {R"(\x{41}B)", "AB", 0, true},
      {R"(\u0041B)", "AB", 0, true},
      {R"((a)\1)", "aa", 0, true},
      {R"((?<n>a)\k<n>)", "aa", 0, true},
      // Classes are skipped whole, a leading "]" inside them included.
      {"[]a]bc", "]bc", 0, true},
      {"[]a]bc", "]b", 0, false},
      {"[[:alpha:]]xy", "axy", 0, true},
      // A brace that opens no interval is itself.
      {"a{x}", "a{x}", 0, true},
      // What the reader does not fully know rules nothing out.
      {"(?i)abc", "ABC", 0, true},
      {"(?i:abc)", "ABC", 0, true},
      {R"(\Qa.b\E)", "a.b", 0, true},
      {R"(\ca)", "\x01", 0, true},
      {"(a)?(?(1)b|c)", "c", 0, true},
      {"(?~abc)", "x", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    SCOPED_TRACE(c.text);
    const RegexProbe regex(c.pattern);
    ASSERT_TRUE(regex.compiled());
    EXPECT_EQ(RegexFilter::of(c.pattern).may_match(c.text, c.start), c.may_match);
    if (!c.may_match) {
      EXPECT_FALSE(regex.search(c.text, c.start));
    }
  }
}

struct StartCase {
  const char* pattern;
  const char* text;
  std::size_t from;
  std::size_t to;
  bool may_start;
};

TEST(RegexFilter, StartBytesRuleOutOnlyWhereNoMatchCanStart) {
  const StartCase cases[] = {
      {R"(\s*\()", "x (", 0, 1, false},
      {R"(\s*\()", "x (", 1, 2, true},
      {R"(\s*\()", "x (", 2, 3, true},
      {"(?=a)b", "ab", 0, 2, false}, // the look-ahead and the body disagree
      {"(?=[ab])[bc]", "ab", 1, 2, true},
      {"(?<=x)y", "xy", 0, 1, false},
      {"(?<=x)y", "xy", 1, 2, true},
      {"(?:ab)?c", "c", 0, 1, true},
      {"(?:ab)?c", "b", 0, 1, false},
      {"[^a-c]", "b", 0, 1, false},
      {"[^a-c]", "\xC3\xA9", 0, 1, true}, // every byte past ASCII may start a class's character
      {R"([^\s])", " ", 0, 1, false},
      {R"([^\s])", "\v", 0, 1, false},
      {R"([^\s])", "x", 0, 1, true},
      {R"([\w-])", "-", 0, 1, true},
      {R"([-\w])", "-", 0, 1, true},
      {R"([\]x])", "]", 0, 1, true},
      {R"([[:upper:]])", "a", 0, 1, false},
      {R"([[:^upper:]])", "a", 0, 1, true},
      {R"(\h)", "g", 0, 1, false},
      {R"(\H)", "g", 0, 1, true},
      {R"(\D)", "5", 0, 1, false},
      {R"(\b(if)\b)", " if", 0, 1, false},
      {R"(\b(if)\b)", " if", 1, 2, true},
      {"a*", "b", 0, 1, true},         // can match empty anywhere
      {"$", "ab", 2, 3, true},         // an empty match at the end of the text
      {"a", "ab", 1, 3, false},        // past the end only an empty match starts
      {R"(\Kx)", "ab", 0, 2, true},    // \K moves the start of the match
      {R"((a)|\1b)", "b", 0, 1, true}, // a reference may stand for any text
      {"\xEF\xBF\xBF", "x", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    SCOPED_TRACE(c.text);
    const RegexProbe regex(c.pattern);
    ASSERT_TRUE(regex.compiled());
    EXPECT_EQ(RegexFilter::of(c.pattern).may_start_in(c.text, c.from, c.to), c.may_start);
    if (!c.may_start) { // Oniguruma agrees: no match starts there
      const auto at = regex.search(c.text, c.from);
      EXPECT_TRUE(!at || *at >= c.to);
    }
  }
}

TEST(RegexFilter, LiteralOnlyForPatternsThatArePlainText) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"", "\""},     {R"(\[)", "["}, {R"(\.\.\.)", "..."}, {"=>", "=>"},
      {"\\t", "\t"},    {"}", "}"},     {"a|b", ""},          {"(,)", ""},
      {"a+", ""},       {"a?", ""},     {R"(\bif)", ""},      {"[a]", ""},
      {"a.", ""},       {"^a", ""},     {"a$", ""},           {"a{", ""},
      {"\xC3\xA9", ""}, {"", ""},
  };
  for (const auto& [pattern, literal] : cases)
    EXPECT_EQ(RegexFilter::of(pattern).literal(), literal) << pattern;
}

// Every match/begin/end/while pattern of a grammar, after the "\z" rewrite, in each anchor form.
std::vector<std::string> grammar_patterns(const std::string& name) {
  const fs::path file = fs::path(TARN_NODE_MODULES) / "tm-grammars" / "grammars" / (name + ".json");
  auto text = read_whole_file(file);
  EXPECT_TRUE(text) << file;
  std::vector<std::string> out;
  if (!text)
    return out;
  auto root = json::parse(*text);
  EXPECT_TRUE(root) << file;
  if (!root)
    return out;
  std::vector<const json::Value*> stack{&*root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const auto& e : *v)
        stack.push_back(&e);
      continue;
    }
    if (!v->is_object())
      continue;
    for (const auto& [key, e] : v->items()) {
      if ((key == "match" || key == "begin" || key == "end" || key == "while") && e.is_string()) {
        const RegexSource s = regex_source_new(e.get<std::string>(), 0);
        out.push_back(s.source);
        if (s.anchor_variants)
          for (const std::string* variant :
               {&s.anchor_variants->neither, &s.anchor_variants->a_only, &s.anchor_variants->g_only,
                &s.anchor_variants->both})
            out.push_back(*variant);
      } else {
        stack.push_back(&e);
      }
    }
  }
  return out;
}

std::vector<std::string> first_lines(const fs::path& file, std::size_t n) {
  auto text = read_whole_file(file);
  EXPECT_TRUE(text) << file;
  std::vector<std::string> out;
  std::istringstream in(text ? *text : "");
  std::string line;
  while (out.size() < n && std::getline(in, line))
    out.push_back(line + "\n"); // as the tokenizer searches it
  return out;
}

// Wherever Oniguruma finds a match, from starts across each line, the filter allows it: its texts
// lie at or after the start and the match's first byte is one it may start at. How far an answer
// reaches agrees with the answers from later starts.
TEST(RegexFilter, AllowsEveryMatchOnigurumaFindsInRealGrammars) {
  const fs::path nm = TARN_NODE_MODULES;
  const fs::path data = TARN_TEST_DATA_DIR;
  const std::pair<std::string, std::vector<fs::path>> cases[] = {
      {"javascript", {nm / "tm-grammars" / "index.js"}},
      {"typescript", {nm / "tm-grammars" / "index.d.ts"}},
      {"python", {"/usr/lib/python3.11/textwrap.py"}},
      {"rust", {data / "sample.rs"}},
      {"json", {nm / "tm-grammars" / "package.json"}},
      {"css", {data / "sample.css"}},
      {"go", {data / "sample.go"}},
  };
  std::size_t ruled_out = 0;
  for (const auto& [grammar, files] : cases) {
    SCOPED_TRACE(grammar);
    std::vector<std::string> lines;
    for (const auto& f : files)
      for (auto& l : first_lines(f, 300))
        lines.push_back(std::move(l));
    for (const std::string& pattern : grammar_patterns(grammar)) {
      const RegexProbe regex(pattern);
      if (!regex.compiled())
        continue;
      const RegexFilter filter = RegexFilter::of(pattern);
      for (const std::string& line : lines) {
        const ByteIndex bytes(line);
        const std::ptrdiff_t until = filter.holds_until(line, 0, bytes);
        for (const std::size_t start : {std::size_t{0}, line.size() / 3, line.size() * 2 / 3}) {
          if (static_cast<std::ptrdiff_t>(start) <= until) {
            EXPECT_TRUE(filter.may_match(line, start)) << pattern << "\non: " << line;
          }
          EXPECT_EQ(filter.holds_until(line, start, bytes) >= 0, filter.may_match(line, start));
          const auto at = regex.search(line, start);
          if (!filter.literal().empty() && bytes.ascii) {
            const auto next = line.find(filter.literal(), start);
            EXPECT_EQ(next == line.npos ? std::nullopt : std::optional(next), at)
                << pattern << "\non: " << line << "from " << start;
          }
          if (!filter.may_match(line, start)) {
            ++ruled_out;
            EXPECT_FALSE(at) << pattern << "\non: " << line << "from " << start;
          }
          if (at) {
            EXPECT_TRUE(filter.may_start_in(line, *at, *at + 1))
                << pattern << "\non: " << line << "at " << *at;
          }
        }
      }
    }
  }
  EXPECT_GT(ruled_out, 0u); // the comparison saw the filters at work
}

} // namespace
} // namespace tarn::textmate
