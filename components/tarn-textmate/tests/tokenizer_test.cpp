// The line tokenizer on small grammars: anchors, endless-loop guards, while rules, end-versus-
// inner ties, injections, captures, right-to-left lines, time limits and catastrophic patterns.
#include <gtest/gtest.h>

#include <algorithm>

#include "tarn/textmate/grammar/grammar.hpp"
#include "tarn/textmate/utils.hpp"

namespace tarn::textmate {
namespace {

struct Fixture {
  std::shared_ptr<GrammarRegistry> registry =
      std::make_shared<GrammarRegistry>(TextMateTheme::startup());
  std::shared_ptr<Grammar> grammar;

  explicit Fixture(std::string_view json) {
    auto raw = read_raw_grammar(json);
    EXPECT_TRUE(raw) << raw.error().message();
    registry->add_grammar(*raw, std::nullopt);
    grammar =
        std::make_shared<Grammar>(raw->scope_name, std::move(*raw),
                                  std::unordered_map<std::string, std::uint32_t>{}, 0, registry);
  }

  // Tokens as "start-end:scope scope|..." after the line; `state` carries on between calls.
  std::string line(std::string_view text, bool fresh = false) {
    auto out = grammar->tokenize_line(text, fresh ? nullptr : state, false, std::nullopt);
    state = out.end_stack;
    auto tokens =
        std::move(out.tokens).get_result(out.end_stack->content_name_scopes.get(), out.line_length);
    std::string s;
    for (const auto& t : tokens) {
      if (!s.empty())
        s += "|";
      s += std::to_string(t.start_index) + "-" + std::to_string(t.end_index) + ":";
      for (std::size_t i = 1; i < t.scopes.size(); ++i) // the root scope is left out
        s += (i > 1 ? " " : "") + t.scopes[i];
    }
    return s;
  }
  StateStackPtr state;
};

TEST(Tokenizer, EmptyLineAndNoMatch) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"match":"x","name":"k"}]})J");
  EXPECT_EQ(f.line(""), "0-1:");
  EXPECT_EQ(f.line("abc"), "0-4:");
  EXPECT_EQ(f.line("axb"), "0-1:|1-2:k|2-4:");
}

TEST(Tokenizer, AnchorsAOnFirstLineAndGAfterEndOfLineBegin) {
  Fixture a(R"J({"scopeName":"s","patterns":[{"match":"\\Ax","name":"first"}]})J");
  EXPECT_EQ(a.line("xx"), "0-1:first|1-3:");
  EXPECT_EQ(a.line("xx"), "0-3:");
  Fixture g(R"J({"scopeName":"s","patterns":[{"begin":"b$\\n?","end":"e","name":"blk",
      "patterns":[{"match":"\\Gy","name":"g"}]}]})J");
  EXPECT_EQ(g.line("b", true), "0-2:blk");
  EXPECT_EQ(g.line("yy"), "0-1:blk g|1-3:blk");
  Fixture g2(R"J({"scopeName":"s","patterns":[{"begin":"b","end":"e","name":"blk",
      "patterns":[{"match":"\\Gy","name":"g"}]}]})J");
  EXPECT_EQ(g2.line("b z", true), "0-1:blk|1-4:blk");
  EXPECT_EQ(g2.line("yy"), "0-3:blk");
}

TEST(Tokenizer, EndlessLoopGuards) {
  // An end that matches empty where its entry was pushed does not pop on that line.
  Fixture end(R"J({"scopeName":"s","patterns":[{"begin":"(?=b)","end":"(?=b)","name":"blk"}]})J");
  EXPECT_EQ(end.line("b", true), "0-2:blk");
  EXPECT_EQ(end.state->depth, 2u);
  // At offset 0 of a later line the end pops normally (the entry was entered on an earlier
  // line); the begin then pushes again and the guard holds the line there.
  EXPECT_EQ(end.line("b"), "0-2:blk");
  EXPECT_EQ(end.state->depth, 2u);
  // An empty match rule pops the enclosing entry and ends the line.
  Fixture empty(R"J({"scopeName":"s","patterns":[{"begin":"<","end":">","name":"blk",
      "patterns":[{"match":"(?=z)","name":"e"}]}]})J");
  EXPECT_EQ(empty.line("<az>", true), "0-1:blk|1-2:blk|2-5:");
  // A begin rule that can begin again without consuming text ends the line.
  Fixture begin(R"J({"scopeName":"s","patterns":[{"include":"#b"}],
      "repository":{"b":{"begin":"(?=a)","end":"z","name":"blk","patterns":[{"include":"#b"}]}}})J");
  EXPECT_EQ(begin.line("ab", true), "0-3:blk");
}

TEST(Tokenizer, WhileRulesPopWithEverythingAbove) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"begin":">","while":">","name":"q",
      "patterns":[{"begin":"-","while":"-","name":"l"}]}]})J");
  EXPECT_EQ(f.line(">-a", true), "0-1:q|1-2:q l|2-4:q l");
  EXPECT_EQ(f.line(">-b"), "0-1:q|1-2:q l|2-4:q l");
  EXPECT_EQ(f.line("-c"), "0-3:"); // the outer fails: both go, the inner is not checked
}

// While conditions are found however deep the entries above them lie: a while rule at the bottom
// under 300 blocks, a second one above those under 300 more. When the upper one's
// condition fails it goes with everything above it; when the lower one's fails, so does the rest.
TEST(Tokenizer, WhileRulesUnderDeepStacks) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"include":"#q"},{"include":"#b"}],"repository":{
      "q":{"begin":">","while":">","name":"q","patterns":[{"include":"#q"},{"include":"#b"}]},
      "b":{"begin":"\\{","end":"\\}","name":"b","patterns":[{"include":"#q"},{"include":"#b"}]}}})J");
  f.line(">", true);
  for (int i = 0; i < 300; ++i)
    f.line(">{");
  EXPECT_EQ(f.state->depth, 302u);
  f.line(">>");
  for (int i = 0; i < 300; ++i)
    f.line(">>{");
  EXPECT_EQ(f.state->depth, 603u);
  f.line(">x");
  EXPECT_EQ(f.state->depth, 302u);
  EXPECT_EQ(f.line("x"), "0-2:");
  EXPECT_EQ(f.state->depth, 1u);
}

// Lines that each open one more array, under theme rules whose parent scopes name the array and
// the root: ">" holds only for the first array, right under the root; a rule naming a scope that
// is not there never holds (it is tried at every line, before the one that holds deeper).
TEST(Tokenizer, ParentScopeRulesHoldAtEveryDepth) {
  Fixture f(R"J({"scopeName":"source.d","patterns":[{"include":"#array"},{"include":"#x"}],
    "repository":{"array":{"begin":"\\[","end":"\\]","name":"meta.array.d",
                           "patterns":[{"include":"#array"},{"include":"#x"}]},
                  "x":{"match":"x","name":"constant.x.d"}}})J");
  auto rule = [](std::string scope, std::string fg) {
    ThemeSettingPayload p;
    p.scope = std::move(scope);
    p.settings.foreground = std::move(fg);
    return p;
  };
  auto theme =
      TextMateTheme::from_raw({rule("source.d meta.array.d constant.x.d", "#000001"),
                               rule("source.d > meta.array.d constant.x.d", "#000002"),
                               rule("nothing.here source.d meta.array.d constant.x.d", "#000003")},
                              std::nullopt);
  ASSERT_TRUE(theme);
  f.registry->set_theme(*theme);
  const auto& colors = (*theme)->color_map().colors();
  const auto id_of = [&](std::string_view c) {
    return static_cast<std::uint32_t>(std::find(colors.begin(), colors.end(), c) - colors.begin());
  };
  StateStackPtr state;
  for (int i = 1; i <= 3000; ++i) {
    auto out = f.grammar->tokenize_line("[x", state, true, std::nullopt);
    state = out.end_stack;
    auto tokens = std::move(out.tokens)
                      .get_binary_result(out.end_stack->content_name_scopes.get(), out.line_length);
    ASSERT_EQ(tokens.size(), 4u) << "line " << i;
    ASSERT_EQ(tokens[2], 1u);
    const std::uint32_t want = id_of(i == 1 ? "#000002" : "#000001");
    ASSERT_EQ(TokenMetadata(tokens[3]).foreground(), want) << "line " << i;
  }
  EXPECT_EQ(state->depth, 3001u);
}

// A theme set between lines colours every scope pushed after it, also onto the entries of a state
// saved under the previous theme: plain names, names of several pieces and names built from
// captured text, each pushed again onto the same entry.
TEST(Tokenizer, ThemeChangeColoursLaterPushes) {
  Fixture f(R"J({"scopeName":"source.d","patterns":[{"include":"#array"}],
    "repository":{"array":{"begin":"\\[","end":"\\]","name":"meta.array.d","patterns":[
      {"match":"x","name":"constant.x.d"},
      {"match":"y","name":"meta.two.d constant.y.d"},
      {"match":"(z)","name":"constant.$1.d"}]}}})J");
  const auto theme_of = [](std::vector<std::pair<std::string, std::string>> rules) {
    std::vector<ThemeSettingPayload> list;
    for (auto& [scope, fg] : rules) {
      ThemeSettingPayload p;
      p.scope = scope;
      p.settings.foreground = fg;
      list.push_back(std::move(p));
    }
    auto theme = TextMateTheme::from_raw(list, std::nullopt);
    EXPECT_TRUE(theme);
    return *theme;
  };
  // Colour ids are numbered per theme: the first theme's rules take ids that the second gives to
  // other colours.
  const auto first = theme_of({{"aaa", "#000007"}, {"bbb", "#000008"}, {"constant", "#000001"}});
  const auto second = theme_of(
      {{"constant.x.d", "#000002"}, {"constant.y.d", "#000003"}, {"constant.z.d", "#000004"}});
  f.registry->set_theme(first);
  f.line("[", true);
  const StateStackPtr open = f.state;
  // The foreground ids of the tokens at 0, 2 and 4 of "x y z", from the saved state.
  const auto foregrounds = [&] {
    auto out = f.grammar->tokenize_line("x y z", open, true, std::nullopt);
    auto tokens = std::move(out.tokens)
                      .get_binary_result(out.end_stack->content_name_scopes.get(), out.line_length);
    std::vector<std::uint32_t> fg;
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2)
      if (tokens[i] % 2 == 0 && tokens[i] <= 4)
        fg.push_back(TokenMetadata(tokens[i + 1]).foreground());
    return fg;
  };
  const auto id_of = [](const auto& theme, std::string_view c) {
    const auto& colors = theme->color_map().colors();
    return static_cast<std::uint32_t>(std::find(colors.begin(), colors.end(), c) - colors.begin());
  };
  const std::uint32_t one = id_of(first, "#000001");
  for (int again = 0; again < 2; ++again)
    EXPECT_EQ(foregrounds(), (std::vector<std::uint32_t>{one, one, one}));
  f.registry->set_theme(second);
  const std::vector<std::uint32_t> want = {id_of(second, "#000002"), id_of(second, "#000003"),
                                           id_of(second, "#000004")};
  for (int again = 0; again < 2; ++again)
    EXPECT_EQ(foregrounds(), want);
}

TEST(Tokenizer, EndWinsTiesUnlessAppliedLast) {
  const std::string body =
      R"J("begin":"<","end":"x","name":"blk","patterns":[{"match":"x","name":"in"}])J";
  Fixture first(std::string(R"({"scopeName":"s","patterns":[{)") + body + "}]}");
  EXPECT_EQ(first.line("<x", true), "0-1:blk|1-2:blk");
  EXPECT_EQ(first.state->depth, 1u);
  Fixture last(std::string(R"({"scopeName":"s","patterns":[{)") + body +
               R"(,"applyEndPatternLast":true}]})");
  EXPECT_EQ(last.line("<x", true), "0-1:blk|1-2:blk in");
  EXPECT_EQ(last.state->depth, 2u);
}

TEST(Tokenizer, InjectionPriorityAndSelectors) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"match":"ab","name":"rule"},
      {"begin":"\"","end":"\"","name":"string.q"}],
    "injections":{"L:s":{"match":"a","name":"left"},"s -string":{"match":"b","name":"plain"},
                  "R:string":{"match":"c","name":"instring"}}})J");
  // "L:" wins the tie with the rule's own match; "s -string" applies outside strings only, and
  // "R:string" inside them only.
  EXPECT_EQ(f.line("ab b c", true), "0-1:left|1-2:plain|2-3:|3-4:plain|4-7:");
  EXPECT_EQ(f.line("\"b c\""), "0-1:string.q|1-3:string.q|3-4:string.q instring|4-5:string.q");
}

TEST(Tokenizer, InjectionSelectorsFollowNestingWithinALine) {
  Fixture f(R"J({"scopeName":"s","patterns":[
      {"begin":"\\(","end":"\\)","name":"p","patterns":[{"include":"$self"}]}],
    "injections":{"p p":{"match":"z","name":"deep"},"s - p":{"match":"y","name":"out"}}})J");
  // Each scan step's selectors see the scopes of that step, as entries open and close.
  EXPECT_EQ(f.line("z(z(z)z)z y(y(z))y", true),
            "0-1:|1-2:p|2-3:p|3-4:p p|4-5:p p deep|5-6:p p|6-7:p|7-8:p|8-10:|10-11:out|11-12:p|"
            "12-13:p|13-14:p p|14-15:p p deep|15-16:p p|16-17:p|17-18:out");
}

TEST(Tokenizer, Captures) {
  Fixture f(R"J({"scopeName":"s","patterns":[
      {"match":"f(o)(x?)o(?=.(z))","name":"fn.$1.${1:/upcase}",
       "captures":{"0":{"name":"all"},"1":{"name":"one"},"2":{"name":"empty"},"3":{"name":"after"}}},
      {"begin":"(['\"])","end":"\\1","name":"str","beginCaptures":{"1":{"name":"open"}}}]})J");
  // Group 2 is empty and group 3 starts after the match: neither gets a scope.
  EXPECT_EQ(f.line("fooaz", true), "0-1:fn.o.O all|1-2:fn.o.O all one|2-3:fn.o.O all|3-6:");
  EXPECT_EQ(f.line("'a\"b'"), "0-1:str open|1-4:str|4-5:str");
  EXPECT_EQ(f.state->depth, 1u);
}

TEST(Tokenizer, SubstitutionAndBackReferences) {
  auto caps = [](std::vector<std::pair<int, int>> spans) {
    std::vector<CaptureSpan> out;
    for (auto [b, e] : spans)
      out.push_back(b < 0 ? CaptureSpan{} : CaptureSpan{true, std::uint64_t(b), std::uint64_t(e)});
    return out;
  };
  const std::string line = "x.foo ab-c *)";
  EXPECT_EQ(substitute_captures("entity.$1", line, caps({{0, 5}, {2, 5}})), "entity.foo");
  EXPECT_EQ(substitute_captures("entity.$1", line, caps({{0, 5}, {1, 5}})), "entity.foo");
  EXPECT_EQ(substitute_captures("e.$1.$7", line, caps({{0, 5}, {2, 5}})), "e.foo.$7");
  EXPECT_EQ(substitute_captures("${1:/upcase}", line, caps({{0, 10}, {6, 10}})), "AB-C");
  EXPECT_EQ(substitute_captures("${1:/downcase}",
                                "\xC3\x89"
                                "A",
                                caps({{0, 3}, {0, 3}})),
            "\xC3\x89"
            "a");
  EXPECT_EQ(resolve_back_references("\\1", line, caps({{0, 13}, {11, 13}})), "\\*\\)");
  EXPECT_EQ(resolve_back_references("a\\1b", line, caps({{0, 13}, {-1, 0}})), "ab");
  EXPECT_EQ(resolve_back_references("\\\\12", line, caps({{0, 13}})), "\\");
  // Each reference copies up to the whole line; eight copies of it fit, a ninth does not: the
  // name keeps the reference as written, the end source matches nothing.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += s;
    return out;
  };
  EXPECT_EQ(substitute_captures(times("$1.", 9), "ab", caps({{0, 2}, {0, 2}})),
            times("ab.", 8) + "$1.");
  EXPECT_EQ(resolve_back_references(times("\\1", 8), "ab", caps({{0, 2}, {0, 2}})), times("ab", 8));
  EXPECT_EQ(resolve_back_references(times("\\1", 9), "ab", caps({{0, 2}, {0, 2}})), "(?!)");
}

TEST(Tokenizer, WhileCapturesAndCapturePatterns) {
  Fixture w(R"J({"scopeName":"s","patterns":[{"begin":"(>)","while":"(>)","name":"q",
      "whileCaptures":{"1":{"name":"mark"}}}]})J");
  EXPECT_EQ(w.line(">a", true), "0-1:q|1-3:q");
  EXPECT_EQ(w.line(">b"), "0-1:q mark|1-3:q");
  Fixture c(R"J({"scopeName":"s","patterns":[{"match":"\\[(.*)\\]","name":"list",
      "captures":{"1":{"name":"items","contentName":"inner",
                       "patterns":[{"match":"\\d+","name":"num"}]}}}]})J");
  EXPECT_EQ(c.line("[a1,22]", true),
            "0-1:list|1-2:list items inner|2-3:list items inner num|3-4:list items inner|"
            "4-6:list items inner num|6-7:list");
}

// A capture with patterns re-tokenizes its text inside the entry's own scopes, its name and its
// content name; the captures around it name the text before and after it, never its inside.
TEST(Tokenizer, RetokenizedCaptureNestsInTheEntryNotInOuterCaptures) {
  const std::string inner = R"J("2":{"name":"IN","patterns":[{"match":"b","name":"B"}]})J";
  struct Case {
    std::string rule;
    std::string line;
    std::string tokens;
  };
  const Case cases[] = {
      {R"J({"match":"(a(b))","captures":{"1":{"name":"OUT"},)J" + inner + "}}", "ab",
       "0-1:OUT|1-2:IN B"},
      {R"J({"match":"(a(b)c)","captures":{"1":{"name":"OUT"},)J" + inner + "}}", "abc",
       "0-1:OUT|1-2:IN B|2-3:OUT"},
      {R"J({"match":"x(a(b))","name":"R","captures":{"0":{"name":"ALL"},"1":{"name":"OUT"},)J" +
           inner + "}}",
       "xab", "0-1:R ALL|1-2:R ALL OUT|2-3:R IN B"},
      // Begin captures are applied before the entry's content name.
      {R"J({"begin":"<(a(b))","end":">","name":"blk","contentName":"body",
           "beginCaptures":{"1":{"name":"OUT"},)J" +
           inner + "}}",
       "<abz>", "0-1:blk|1-2:blk OUT|2-3:blk IN B|3-4:blk body|4-5:blk"},
  };
  for (const auto& c : cases) {
    Fixture f(R"J({"scopeName":"t.n","patterns":[)J" + c.rule + "]}");
    EXPECT_EQ(f.line(c.line, true), c.tokens) << c.rule;
  }
}

TEST(Tokenizer, RightToLeftLinesKeepEqualNeighbours) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"match":"x","name":"string.k"}]})J");
  auto binary = [&](std::string_view text) {
    auto out = f.grammar->tokenize_line(text, nullptr, true, std::nullopt);
    return std::move(out.tokens)
        .get_binary_result(out.end_stack->content_name_scopes.get(), out.line_length);
  };
  EXPECT_EQ(binary("xxa").size(), 4u);             // "x" and "x" merge
  EXPECT_EQ(binary("xxa\xD7\x90").size(), 6u);     // Hebrew: they stay two
  EXPECT_EQ(binary("xxa\xE2\x80\x8F").size(), 6u); // U+200F
}

TEST(Tokenizer, TimeLimitZeroStopsLongLines) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"match":".","name":"c"}]})J");
  const std::string line(300000, 'a');
  auto out = f.grammar->tokenize_line(line, nullptr, false, 0);
  EXPECT_TRUE(out.stopped_early);
  EXPECT_LT(out.tokens.last_end(), line.size());
  auto full = f.grammar->tokenize_line("ab", nullptr, false, std::nullopt);
  EXPECT_FALSE(full.stopped_early);
}

TEST(Tokenizer, CatastrophicPatternCountsAsNoMatch) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"match":"(a*)*b","name":"bad"}]})J");
  EXPECT_EQ(f.line(std::string(100000, 'a'), true), "0-100001:");
  // Beside other patterns the exhausted one counts as no match on its own: the others still
  // match, before and after it in the list.
  Fixture g(R"J({"scopeName":"s","patterns":[{"match":"zz","name":"early"},
      {"match":"(a|a)*b","name":"bad"},{"match":"y","name":"late"}]})J");
  EXPECT_EQ(g.line(std::string(30, 'a') + "cb y zz", true), "0-33:|33-34:late|34-35:|35-37:early");
}

TEST(Tokenizer, LongChainsReleaseInALoop) {
  Fixture f(R"J({"scopeName":"s","patterns":[{"begin":"\\{","end":"\\}","name":"b",
      "patterns":[{"include":"$self"}]}]})J");
  for (int i = 0; i < 2000; ++i)
    f.line("{", i == 0);
  EXPECT_EQ(f.state->depth, 2001u);
  // A million open entries (and their scope lists) are dropped without deep recursion.
  StateStackPtr s = f.state;
  ScopeStackPtr scopes = s->content_name_scopes;
  for (int i = 0; i < 1'000'000; ++i) {
    scopes = std::make_shared<const ScopeStack>(nullptr, scopes, TokenMetadata());
    s = StateStack::push(s, s->rule_id, scopes, -1, -1, false);
  }
  scopes.reset();
  f.state.reset();
  s.reset();
}

} // namespace
} // namespace tarn::textmate
