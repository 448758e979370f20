// Simple TextMate reader and tokenizer: grammar reading and its errors, rule classification, and
// line tokenizing with includes, merging and the limits.
#include <gtest/gtest.h>

#include "tarn/syntax/textmate.hpp"

namespace tarn::syntax::textmate {
namespace {

using K = Rule::Kind;

// Reads a grammar that must be valid. A failure is recorded with its text and message, and an
// empty Grammar is returned so that the calling test can go on; a fatal assertion is not possible
// in a function that returns a value.
Grammar grammar(std::string_view text) {
  auto g = Grammar::from_json(text);
  EXPECT_TRUE(g) << text << ": " << (g ? "" : g.error().message());
  return g ? std::move(*g) : Grammar{};
}

// "start-end:scope,scope|..." for compact comparisons.
std::string render(const std::vector<Token>& tokens) {
  std::string s;
  for (const auto& t : tokens) {
    if (!s.empty())
      s += '|';
    s += std::to_string(t.start) + "-" + std::to_string(t.end) + ":";
    // The comma goes before the second and later scopes, so an empty scope name stays visible:
    // scopes "s" and "" print as "s,". No scopes at all and one empty scope both print as nothing
    // after the colon.
    for (std::size_t i = 0; i < t.scopes.size(); ++i)
      s += (i ? "," : "") + t.scopes[i];
  }
  return s;
}

TEST(TextMateReader, GrammarShapes) {
  auto g = grammar("{}");
  EXPECT_EQ(g.scope_name, "");
  EXPECT_TRUE(g.patterns.empty());
  EXPECT_TRUE(g.repository.empty());

  // A null scope name reads like an absent one, and the unknown key "other" is skipped whatever is
  // nested in it.
  g = grammar(R"({"scopeName":null,"fileTypes":["a","b"],"other":{"x":[1,{"y":null}]}})");
  EXPECT_EQ(g.scope_name, "");
  EXPECT_EQ(g.file_types, (std::vector<std::string>{"a", "b"}));

  // The rules carry conflicting keys to fix which one decides the kind: "match" wins over "begin",
  // "while" wins over "end", and "include" wins over "match". Unknown keys, and capture keys that
  // are not numbers, are accepted without an error.
  g = grammar(R"({"patterns":[
      {"match":"m","begin":"b","name":"n"},
      {"begin":"b","end":"e","while":"w"},
      {"begin":"b","end":"e","name":"be"},
      {"begin":"b"},
      {"patterns":[{"match":"x"}]},
      {"include":"$self","match":"m"},
      {"unknown":[[[]]],"match":"q","captures":{"x":{},"1":{"name":"c","extra":1}}}]})");
  ASSERT_EQ(g.patterns.size(), 7u);
  EXPECT_EQ(g.patterns[0].kind, K::Match);
  EXPECT_EQ(g.patterns[0].expression, "m");
  EXPECT_EQ(g.patterns[0].name, "n");
  EXPECT_EQ(g.patterns[1].kind, K::BeginWhile);
  EXPECT_EQ(g.patterns[1].end_or_while, "w");
  EXPECT_EQ(g.patterns[2].kind, K::BeginEnd);
  EXPECT_EQ(g.patterns[2].end_or_while, "e");
  EXPECT_EQ(g.patterns[3].kind, K::Match); // begin without end: inert
  EXPECT_EQ(g.patterns[3].expression, "");
  EXPECT_EQ(g.patterns[4].expression, ""); // grouping only: inert, nested patterns lost
  EXPECT_EQ(g.patterns[5].kind, K::Include);
  EXPECT_EQ(g.patterns[6].expression, "q");
}

TEST(TextMateReader, RepositoryEntries) {
  // An entry becomes a list of rules. "group" has no expression of its own and turns into its two
  // children; "be" gives its own begin/end rule followed by its two children, three in all;
  // begin/while entries keep only their children, so "bwe" ends up empty. Of two entries with the
  // same key the later one stays.
  auto g = grammar(R"({"repository":{
      "group":{"patterns":[{"match":"a"},{"match":"b"}]},
      "bw":{"begin":"x","while":"y","patterns":[{"match":"c"}]},
      "bwe":{"begin":"x","while":"y"},
      "be":{"begin":"x","end":"y","patterns":[{"match":"c"},{"match":"d"}]},
      "dup":{"match":"first"},
      "dup":{"match":"second"},
      "":{"match":"empty"}}})");
  EXPECT_EQ(g.repository["group"].size(), 2u);
  ASSERT_EQ(g.repository["bw"].size(), 1u);
  EXPECT_EQ(g.repository["bw"][0].expression, "c");
  EXPECT_TRUE(g.repository["bwe"].empty());
  ASSERT_EQ(g.repository["be"].size(), 3u);
  EXPECT_EQ(g.repository["be"][0].kind, K::BeginEnd);
  ASSERT_EQ(g.repository["dup"].size(), 1u);
  EXPECT_EQ(g.repository["dup"][0].expression, "second");
  EXPECT_EQ(g.repository[""][0].expression, "empty");
}

TEST(TextMateReader, IncludeTargets) {
  using IK = IncludeTarget::Kind;
  // Only the exact words "$self" and "$base" are special, so "$Self" counts as an external name.
  // One leading "#" is removed and the rest is kept as it is, which makes "#a#b" the key "a#b" and
  // "#" the empty key.
  const std::pair<const char*, IncludeTarget> cases[] = {
      {"$self", {IK::SelfGrammar, ""}},           {"$base", {IK::BaseGrammar, ""}},
      {"$Self", {IK::External, "$Self"}},         {"#", {IK::Repository, ""}},
      {"#a#b", {IK::Repository, "a#b"}},          {"", {IK::External, ""}},
      {"source.js", {IK::External, "source.js"}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(IncludeTarget::parse(text), want) << text;
}

TEST(TextMateReader, Errors) {
  // The messages are compared whole, position included. The column tells how far the reader had
  // got: a scalar is read to its end, so the null in the patterns case reports column 16, its last
  // letter, while the repository array is refused before its bracket is taken and reports column
  // 14, the colon. A repeated field is reported at the closing quote of its second key, column 33.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON grammar: EOF while parsing a value at line 1 column 0"},
      {R"("s")", "invalid JSON grammar: invalid type: string \"s\", expected struct RawGrammar at "
                 "line 1 column 3"},
      {"1", "invalid JSON grammar: invalid type: integer `1`, expected struct RawGrammar at line 1 "
            "column 1"},
      {R"({"patterns":null})",
       "invalid JSON grammar: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"patterns":[{"match":"a","match":"b"}]})",
       "invalid JSON grammar: duplicate field `match` at line 1 column 33"},
      {R"({"patterns":[{"captures":{"1":"scope"}}]})",
       "invalid JSON grammar: invalid type: string \"scope\", expected struct RawCaptureName at "
       "line "
       "1 column 37"},
      {R"({"fileTypes":[1]})",
       "invalid JSON grammar: invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"scopeName":5})",
       "invalid JSON grammar: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({} x)", "invalid JSON grammar: trailing characters at line 1 column 4"},
      {R"({"repository":[]})",
       "invalid JSON grammar: invalid type: sequence, expected a map at line 1 column 14"},
  };
  for (const auto& [text, want] : cases) {
    auto g = Grammar::from_json(text);
    // Fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().message(), want) << text;
  }
}

TEST(TextMateReader, NestingLimit) {
  // Each nested pattern level costs two JSON levels (its array and its object).
  auto nest = [](int patterns, bool extra_array) {
    // The outer object is one level and each pattern adds two, so 63 patterns make 1 + 2 * 63 =
    // 127 levels; the extra array inside the innermost object makes 128.
    std::string s = "{";
    for (int i = 0; i < patterns; ++i)
      s += "\"patterns\":[{";
    if (extra_array)
      s += "\"patterns\":[]";
    for (int i = 0; i < patterns; ++i)
      s += "}]";
    return s + "}";
  };
  EXPECT_TRUE(Grammar::from_json(nest(63, false))); // 127 levels
  auto g = Grammar::from_json(nest(63, true));      // 128 levels
  ASSERT_FALSE(g);
  // The column is that of the bracket that goes too deep: 1 for the outer brace, 63 * 13 = 819 for
  // the repeated openings, and 12 for the last "patterns":[ give 832.
  EXPECT_EQ(g.error().message(),
            "invalid JSON grammar: recursion limit exceeded at line 1 column 832");
}

TEST(TextMateReader, ArrayForm) {
  // Records written as arrays are read by position. In the rule the first value is the match
  // expression and the fifth the name; the nulls stand for fields that are not set.
  auto g = grammar(
      R"(["s", [], [["[0-9]", null, null, null, "n", null, {}, {}, {}, {}, [], null]], {}])");
  EXPECT_EQ(g.scope_name, "s");
  ASSERT_EQ(g.patterns.size(), 1u);
  EXPECT_EQ(g.patterns[0].expression, "[0-9]");
  EXPECT_EQ(g.patterns[0].name, "n");
}

// One tokenizer case: a grammar as JSON text, the line to split, and the tokens expected in the
// notation of render, with offsets in bytes.
struct LineCase {
  const char* grammar;
  const char* line;
  const char* want;
};

TEST(TextMateTokenizer, Lines) {
  const char* digits = R"({"scopeName":"s","patterns":[{"match":"[0-9]+","name":"n"}]})";
  // An attempt sees only the text from the current position on. Hence "^a" matches both letters of
  // "aa", "\bb" matches in "ab" once the "a" has been passed, and "(?<=a)b" does not, since the
  // "a" is out of its sight. At one position the first rule that matches wins, even over a longer
  // match. An empty match makes no token, an invalid expression does not match, and a begin rule
  // marks just its opening text. Neighbours with equal scopes are merged, also when different
  // rules made them.
  const LineCase cases[] = {
      {digits,
       "\xc3\xa9"
       "1",
       "0-2:s|2-3:s,n"},
      {R"({"scopeName":"s"})", "abc", "0-3:s"},
      {R"({})", "ab", "0-2:"},
      {digits, "", ""},
      {digits, "\xc3\xa9\xe2\x82\xac", "0-5:s"}, // gaps never split a character
      {R"({"scopeName":"s","patterns":[{"match":"^a","name":"A"}]})", "aa", "0-2:s,A"},
      {R"({"scopeName":"s","patterns":[{"match":"b","name":"B"}]})", "aab", "0-2:s|2-3:s,B"},
      {R"j({"scopeName":"s","patterns":[{"match":"x*(?=y)","name":"X"}]})j", "y", "0-1:s"},
      {R"j({"scopeName":"s","patterns":[{"match":"x*(?=y)","name":"X"}]})j", "xy", "0-1:s,X|1-2:s"},
      {R"({"scopeName":"s","patterns":[{"match":"a","name":"first"},{"match":"ab","name":"long"}]})",
       "ab", "0-1:s,first|1-2:s"},
      {R"({"scopeName":"s","patterns":[{"begin":"<","end":">","name":"tag"},{"match":">","name":"gt"}]})",
       "<a>", "0-1:s,tag|1-2:s|2-3:s,gt"},
      {R"j({"scopeName":"s","patterns":[{"match":"(","name":"bad"},{"match":"a","name":"A"}]})j",
       "a(", "0-1:s,A|1-2:s"},
      {R"({"scopeName":"s","patterns":[{"include":"$self"}]})", "ab", "0-2:s"},
      {R"({"scopeName":"s","patterns":[{"include":"#nope"},{"include":"source.x"},{"include":"#"}],
          "repository":{"":{"match":"a","name":"E"}}})",
       "ab", "0-1:s,E|1-2:s"},
      {R"({"scopeName":"s","patterns":[{"match":"a","name":"X"},{"match":"b","name":"X"}]})", "abc",
       "0-2:s,X|2-3:s"},
      {R"({"scopeName":"s","patterns":[{"match":"a","name":""}]})", "ab", "0-1:s,|1-2:s"},
      {R"({"scopeName":"s","patterns":[{"match":"a"}]})", "ab",
       "0-2:s"}, // no name: merges with gap
      {R"({"scopeName":"s","patterns":[{"match":"\\bb","name":"B"}]})", "ab", "0-1:s|1-2:s,B"},
      {R"j({"scopeName":"s","patterns":[{"match":"(?<=a)b","name":"B"}]})j", "ab", "0-2:s"},
      {R"({"scopeName":"s","patterns":[{"match":"a$","name":"A"}]})", "aa", "0-1:s|1-2:s,A"},
      {R"({"scopeName":"s","patterns":[{"match":"\\w","name":"W"}]})", "\xc3\xa9!",
       "0-2:s,W|2-3:s"},
      {R"j({"scopeName":"s","patterns":[{"match":"(?i)A","name":"A"}]})j", "a", "0-1:s,A"},
      {R"({"scopeName":"s","patterns":[{"match":"a.","name":"A"}]})", "a\r", "0-2:s,A"},
      // An expression that ends a match inside a character: the rest of that character is never
      // searched as UTF-8 and becomes a gap of its own.
      {R"({"scopeName":"s","patterns":[{"match":"\\C","name":"C"}]})", "\xc3\xa9", "0-1:s,C|1-2:s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(grammar(c.grammar).tokenize_line(c.line)), c.want)
        << c.grammar << " on " << c.line;
}

TEST(TextMateTokenizer, IncludeDepth) {
  // The list reached through the eighth include is still tried, a ninth yields nothing.
  auto chain = [](int includes) {
    // chain(n) needs n includes to reach the match: one in the patterns and one in each of r1 to
    // r(n-1). For n = 2 the patterns include r1, r1 includes r2, and r2 holds the match.
    std::string g = R"({"scopeName":"s","patterns":[{"include":"#r1"}],"repository":{)";
    for (int i = 1; i < includes; ++i)
      g += "\"r" + std::to_string(i) + "\":{\"include\":\"#r" + std::to_string(i + 1) + "\"},";
    g += "\"r" + std::to_string(includes) + "\":{\"match\":\"a\",\"name\":\"A\"}}}";
    return g;
  };
  EXPECT_EQ(render(grammar(chain(8)).tokenize_line("a")), "0-1:s,A");
  EXPECT_EQ(render(grammar(chain(9)).tokenize_line("a")), "0-1:s");
}

TEST(TextMateTokenizer, ManySelfIncludesStayBounded) {
  // The one matching rule stands behind twelve includes of the whole grammar. Expanding them all
  // through eight levels would mean 12^8, about 430 million, lists for a single position, so this
  // test finishes in reasonable time only if that work is bounded.
  std::string g = R"({"scopeName":"s","patterns":[)";
  for (int i = 0; i < 12; ++i)
    g += R"({"include":"$self"},)";
  g += R"({"match":"a","name":"A"}]})";
  std::string line;
  for (int i = 0; i < 1000; ++i)
    line += "ab";
  const auto tokens = grammar(g).tokenize_line(line);
  // Every "ab" gives a named token and a gap, and neighbours differ in scopes, so nothing merges:
  // 1000 pairs make 2000 tokens. Fatal, since the next line reads the first two.
  ASSERT_EQ(tokens.size(), 2000u);
  EXPECT_EQ(render({tokens[0], tokens[1]}), "0-1:s,A|1-2:s");
}

TEST(TextMateTokenizer, BacktrackingLimitIsNoMatch) {
  auto g = grammar(R"({"scopeName":"s","patterns":[{"match":"(a+)+$","name":"bad"},
                       {"match":"a","name":"A"}]})");
  // The "!" keeps "$" from holding after the letters, so the expression tries the ways of dividing
  // the run, about 2^(n-1) for n letters. Each letter passed halves that work, which is why the
  // run of 24 further down behaves differently from this run of 40.
  const std::string line = std::string(40, 'a') + "!";
  const auto tokens = g.tokenize_line(line);
  // Near the start the catastrophic search gives up (no match) and the second rule takes over;
  // after ten such searches the rest of the line is gap text, searched no more.
  EXPECT_EQ(render(tokens), "0-10:s,A|10-41:s");
  // A shorter run lets the search finish before ten limits (it still fails, because of "!").
  EXPECT_EQ(render(g.tokenize_line(std::string(24, 'a') + "!")), "0-24:s,A|24-25:s");
}

// Ten searches of one line that end at the backtracking limit make the rest of that line gap
// text: a later rule that would match there is not tried. The next line is searched as usual.
TEST(TextMateTokenizer, TenLimitedSearchesEndTheLinesSearch) {
  // Both branches of (a|a) match the same letter, which doubles the ways to try with each "a", and
  // the first line has no "b" that could complete the match.
  auto g = grammar(R"({"scopeName":"s","patterns":[{"match":"(a|a)*bd","name":"bad"},
                       {"match":"[ad]","name":"L"}]})");
  std::string shape;
  for (const auto& l : g.tokenize_lines(std::string(20'000, 'a') + "d\nad\n"))
    shape += render(l.tokens) + ";";
  // The "d" at offset 20000 fits the second rule but lies in the gap, which shows that no rule is
  // tried after the tenth limited search. The second line is fully matched, so the count starts
  // again with each line.
  EXPECT_EQ(shape, "0-10:s,L|10-20001:s;0-2:s,L;");
}

TEST(TextMateTokenizer, SearchNeedingTooMuchMemoryIsNoMatch) {
  // Every backtracking frame of this expression holds its 5,000 groups (80 KB): matching the
  // line would take about half a gigabyte, so the search fails and the next rule takes over.
  std::string groups;
  for (int i = 0; i < 5'000; ++i)
    groups += "(x)";
  // The groups sit in an optional part at the end: they enlarge the frames, yet a line without any
  // "x" can still match, as "bac" does below.
  auto g = grammar(R"({"scopeName":"s","patterns":[{"match":"b(?:a|b)*c(?:)" + groups +
                   R"()?","name":"big"},{"match":"[abc]","name":"L"}]})");
  const std::string line = "b" + std::string(6'000, 'a') + "c";
  // The second rule takes all 1 + 6000 + 1 letters one by one, and their equal scopes merge into a
  // single token.
  EXPECT_EQ(render(g.tokenize_line(line)), "0-6002:s,L");
  // A short line still matches.
  EXPECT_EQ(render(g.tokenize_line("bac")), "0-3:s,big");
}

TEST(TextMateTokenizer, LineSplitting) {
  auto g = grammar(R"({"scopeName":"s"})");
  // Writes line number, colon, tokens and a semicolon for each line, so an empty line shows as
  // "1:;" and differs from a line that is not there.
  auto shape = [&](std::string_view src) {
    std::string s;
    for (const auto& l : g.tokenize_lines(src))
      s += std::to_string(l.line) + ":" + render(l.tokens) + ";";
    return s;
  };
  // Empty text has no lines, and a final newline ends its line without starting another. Line
  // numbers start at 0. A "\r" is dropped only before "\n"; alone it neither splits the line nor
  // leaves it, hence the three bytes of "a\rb".
  EXPECT_EQ(shape(""), "");
  EXPECT_EQ(shape("a\n"), "0:0-1:s;");
  EXPECT_EQ(shape("a\n\nb"), "0:0-1:s;1:;2:0-1:s;");
  EXPECT_EQ(shape("a\r\nb"), "0:0-1:s;1:0-1:s;");
  EXPECT_EQ(shape("a\rb"), "0:0-3:s;");
  EXPECT_EQ(shape("\n"), "0:;");
}

} // namespace
} // namespace tarn::syntax::textmate
