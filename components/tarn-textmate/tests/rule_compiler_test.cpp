// The rule compiler, regex sources and injection collection on small grammars.
#include <gtest/gtest.h>

#include "tarn/textmate/grammar/grammar.hpp"

namespace tarn::textmate {
namespace {

// Loads small grammars written as inline JSON and checks the rules, regex sources and injection
// lists they turn into. `load` registers a raw grammar and then builds a Grammar on the same
// registry, so tests that pass one registry to several calls let those grammars find each other.
// Rules are compiled when asked for: a test usually compiles the root first, then follows the ids
// in its pattern and capture lists. Order matters in the injection tests, because a Grammar keeps
// the list it worked out on the first request.
std::shared_ptr<GrammarRegistry> new_registry() {
  return std::make_shared<GrammarRegistry>(TextMateTheme::startup());
}

// A null `reg` gives the grammar a registry of its own, so includes of other scopes find nothing
// there. An empty `load_name` falls back to the grammar's own scope name.
std::shared_ptr<Grammar> load(std::string_view json, std::shared_ptr<GrammarRegistry> reg = nullptr,
                              std::optional<std::vector<std::string>> injections = std::nullopt,
                              std::string load_name = {}) {
  if (!reg)
    reg = new_registry();
  auto raw = read_raw_grammar(json);
  EXPECT_TRUE(raw) << raw.error().message();
  reg->add_grammar(*raw, std::move(injections));
  // Copied out before the next statement moves the raw grammar away.
  const std::string name = load_name.empty() ? raw->scope_name : load_name;
  return std::make_shared<Grammar>(name, std::move(*raw),
                                   std::unordered_map<std::string, std::uint32_t>{}, 0, reg);
}

std::shared_ptr<const Rule> root(Grammar& g) {
  return g.rule(g.root_rule_id());
}

TEST(RuleCompiler, EmptyRootAndKinds) {
  auto g = load(R"J({"scopeName":"s"})J");
  // The count is 1 before anything is compiled, and the root then takes id 1. Id 0 stays free to
  // mean "no rule", as the capture lists below use it.
  EXPECT_EQ(g->rule_count(), 1u); // loading compiles nothing
  EXPECT_EQ(g->root_rule_id(), 1u);
  auto r = root(*g);
  EXPECT_EQ(r->kind, RuleKind::include_only);
  EXPECT_TRUE(r->patterns.empty());
  EXPECT_FALSE(r->has_missing_patterns);
  EXPECT_EQ(r->header.name, "s");

  // Patterns with competing keys pin down which key wins: match over begin, while over end,
  // include over match. The third has a begin and no end, which still makes a begin/end rule, with
  // an empty end source.
  auto k = load(R"J({"scopeName":"s","patterns":[
      {"match":"m","begin":"b"},
      {"begin":"b","while":"w","end":"e","endCaptures":{"0":{"name":"x"}}},
      {"begin":"b"},
      {"include":"#r","match":"m"}],
    "repository":{"r":{"include":"#q"},"q":{"match":"q"}}})J");
  auto kr = root(*k);
  ASSERT_EQ(kr->patterns.size(), 4u);
  EXPECT_EQ(k->rule(kr->patterns[0])->kind, RuleKind::match);
  auto bw = k->rule(kr->patterns[1]);
  EXPECT_EQ(bw->kind, RuleKind::begin_while);
  EXPECT_EQ(bw->end_or_while.source, "w");
  // A while source carries -2 and an end source -1 in place of a rule id, so a scanner hit on
  // either can be told from a hit on a rule, whose begin source carries its own positive id.
  EXPECT_EQ(bw->end_or_while.rule_id, -2);
  // The endCaptures belong to the end that lost to while, so they are dropped with it.
  EXPECT_TRUE(bw->end_or_while_captures.empty());
  auto be = k->rule(kr->patterns[2]);
  EXPECT_EQ(be->kind, RuleKind::begin_end);
  EXPECT_EQ(be->end_or_while.source, "");
  EXPECT_EQ(be->end_or_while.rule_id, -1);
  EXPECT_EQ(be->match_or_begin.rule_id, static_cast<std::int32_t>(be->header.id));
  auto inc = k->rule(kr->patterns[3]);
  EXPECT_EQ(inc->kind, RuleKind::include_only); // "#r": include wins over match
  ASSERT_EQ(inc->patterns.size(), 1u);
  EXPECT_EQ(k->rule(inc->patterns[0])->match_or_begin.source, "q");
}

TEST(RuleCompiler, OneIdPerRepositoryEntry) {
  auto g = load(R"J({"scopeName":"s","patterns":[{"include":"#a"},{"include":"#a"},
      {"begin":"x","end":"y","patterns":[{"include":"#a"}]}],
    "repository":{"a":{"match":"a"}}})J");
  auto r = root(*g);
  // The root's list keeps the repeated include as two entries with the same id; duplicates are
  // only removed when patterns are collected.
  ASSERT_EQ(r->patterns.size(), 3u);
  EXPECT_EQ(r->patterns[0], r->patterns[1]);
  EXPECT_EQ(g->rule(r->patterns[2])->patterns[0], r->patterns[0]);
}

TEST(RuleCompiler, SelfIncludesAndDroppedPatterns) {
  auto g = load(R"J({"scopeName":"s","patterns":[{"include":"#loop"},{"include":"$self"},
      {"include":"source.other"},{"include":"source.other#x"},{"include":"#missing"},
      {"include":"#empty"}],
    "repository":{"loop":{"patterns":[{"include":"#loop"}]},
                  "empty":{"patterns":[{"include":"#missing"}]}}})J");
  auto r = root(*g);
  // Only "#loop" and "$self" survive of the six includes. The other grammar is not registered,
  // "#missing" has no entry, and "#empty" goes too because its single pattern is itself missing.
  ASSERT_EQ(r->patterns.size(), 2u);
  EXPECT_TRUE(r->has_missing_patterns);
  auto loop = g->rule(r->patterns[0]);
  // The entry lists its own id, so that id has to be known before its patterns are compiled;
  // otherwise the self-include would recurse without end.
  EXPECT_EQ(loop->patterns, std::vector<RuleId>{r->patterns[0]});
  auto self = g->rule(r->patterns[1]);
  EXPECT_EQ(self->header.name, "s");
  EXPECT_NE(r->patterns[1], g->root_rule_id()); // "$self" entry compiles once, apart from root
}

TEST(RuleCompiler, CaptureLists) {
  auto g = load(R"J({"scopeName":"s","patterns":[
      {"match":"(a)(b)(c)","captures":{"1":{"name":"one"},"3":{"name":"three"}}},
      {"match":"a","captures":{}},
      {"match":"(a)","captures":{"x":{}}},
      {"match":"(a)","captures":{"+01":{"name":"plus"},"-1":{},"":{},"+":{},"9999999999":{}}},
      {"begin":"(b)","end":"(e)","captures":{"1":{"name":"c"}}},
      {"match":"(a)","captures":{"1":{"name":"outer","patterns":[{"match":"a","name":"in"}]}}}]})J");
  auto r = root(*g);
  auto caps = [&](std::size_t i) { return g->rule(r->patterns[i])->captures; };
  auto c0 = caps(0);
  // The list is indexed by group number and reaches the highest group named: groups 1 and 3 give
  // four slots, with 0 in slots 0 and 2.
  ASSERT_EQ(c0.size(), 4u);
  EXPECT_EQ(c0[0], 0u);
  EXPECT_EQ(c0[2], 0u);
  EXPECT_EQ(g->rule(c0[1])->header.name, "one");
  EXPECT_EQ(g->rule(c0[1])->kind, RuleKind::capture);
  EXPECT_EQ(caps(1).size(), 1u);
  EXPECT_EQ(caps(2).size(), 1u);
  auto c3 = caps(3); // ten-digit group number: above what the pattern holds, ignored
  // "+01" is read as group 1, giving slots 0 and 1; the malformed keys add none.
  ASSERT_EQ(c3.size(), 2u);
  EXPECT_EQ(g->rule(c3[1])->header.name, "plus");
  auto be = g->rule(r->patterns[4]);
  ASSERT_EQ(be->captures.size(), 2u);
  ASSERT_EQ(be->end_or_while_captures.size(), 2u);
  // A shared "captures" serves both begin and end, but is compiled once for each, so the ids
  // differ.
  EXPECT_NE(be->captures[1], be->end_or_while_captures[1]);
  auto c5 = caps(5);
  auto cap = g->rule(c5[1]);
  // A capture with patterns of its own gets a second, include-only rule that holds them, separate
  // from the rule that carries its name.
  ASSERT_TRUE(cap->retokenize_rule);
  EXPECT_EQ(g->rule(*cap->retokenize_rule)->kind, RuleKind::include_only);
  EXPECT_EQ(g->rule(*cap->retokenize_rule)->patterns.size(), 1u);
}

// Entry i includes entry i + 1 `includes` times, with the match "mi" between the first two; the
// last entry matches "end".
std::string include_chain(int entries, int includes) {
  std::string g = R"J({"scopeName":"s","patterns":[{"include":"#r0"}],"repository":{)J";
  for (int i = 0; i < entries; ++i) {
    // The raw strings stop in the middle of a JSON string so the number can be inserted: for i = 0
    // this is {"include":"#r1"}.
    const std::string next = R"J({"include":"#r)J" + std::to_string(i + 1) + R"J("})J";
    g += "\"r" + std::to_string(i) + R"J(":{"patterns":[)J" + next;
    g += R"J(,{"match":"m)J" + std::to_string(i) + R"J("})J";
    for (int k = 1; k < includes; ++k)
      g += "," + next;
    // The trailing comma is valid because the "end" entry always follows.
    g += "]},";
  }
  return g + "\"r" + std::to_string(entries) + R"J(":{"match":"end"}}})J";
}

TEST(RuleCompiler, IncludeChainsListEachRuleOnce) {
  struct Case {
    int entries;
    int includes;
  };
  // 10,000 entries deep; and 2^40 include paths through 40 entries, each rule listed once, where
  // it first appears.
  for (const auto& c : {Case{10'000, 1}, Case{40, 2}, Case{40, 3}}) {
    auto g = load(include_chain(c.entries, c.includes));
    std::vector<RegexSource> sources;
    // Each entry's include comes before its match, so the deepest text is listed first: two
    // entries give "end", "m1", "m0". That puts "m" + i at index entries - i. Repeated includes
    // add nothing.
    g->collect_patterns(*root(*g), sources);
    ASSERT_EQ(sources.size(), static_cast<std::size_t>(c.entries) + 1) << c.entries;
    EXPECT_EQ(sources.front().source, "end");
    for (int i = 0; i < c.entries; ++i)
      EXPECT_EQ(sources[static_cast<std::size_t>(c.entries - i)].source, "m" + std::to_string(i));
  }
}

TEST(RuleCompiler, CapturingNames) {
  // A reference is "$" with digits, or "${digits:/command}" with downcase or upcase as the
  // command. An unknown command or a missing number makes it plain text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.$1", true}, {"${2:/downcase}", true}, {"${2:/upcase}.x", true},
      {"$x", false},  {"${2:/lower}", false},   {"plain", false},
      {"$", false},   {"${:/upcase}", false}};
  for (const auto& [text, want] : cases)
    EXPECT_EQ(has_capture_reference(text), want) << text;
}

TEST(RuleCompiler, IncludeParsing) {
  using K = IncludeReference::Kind;
  EXPECT_EQ(parse_include("$base").kind, K::base);
  EXPECT_EQ(parse_include("$self").kind, K::self);
  // The form alone decides the kind: a bare "#" is still a repository reference, and an empty
  // string falls through to a grammar scope.
  EXPECT_EQ(parse_include("#").kind, K::repository);
  auto gr = parse_include("source.js#expr");
  EXPECT_EQ(gr.kind, K::grammar_rule);
  EXPECT_EQ(gr.scope, "source.js");
  EXPECT_EQ(gr.name, "expr");
  EXPECT_EQ(parse_include("").kind, K::grammar);
}

TEST(RegexSources, RewriteAnchorsBackReferences) {
  EXPECT_EQ(regex_source_new("a\\zb", 1).source, "a$(?!\\n)(?<!\\n)b");
  // Here the backslash before "z" is itself escaped, so the text is no anchor and stays as it is.
  // A lone backslash at the end is kept too.
  EXPECT_EQ(regex_source_new("a\\\\zb", 1).source, "a\\\\zb");
  EXPECT_EQ(regex_source_new("ab\\", 1).source, "ab\\");
  auto g = regex_source_new("\\Gfoo\\A", 1);
  ASSERT_TRUE(g.has_anchor);
  const std::string ffff = "\xEF\xBF\xBF";
  // An anchor that is switched off keeps its backslash but has its letter replaced by U+FFFF, so
  // the pattern asks for that character instead of a position.
  EXPECT_EQ(g.anchor_variants->neither, "\\" + ffff + "foo\\" + ffff);
  EXPECT_EQ(g.anchor_variants->a_only, "\\" + ffff + "foo\\A");
  EXPECT_EQ(g.anchor_variants->g_only, "\\Gfoo\\" + ffff);
  EXPECT_EQ(g.anchor_variants->both, "\\Gfoo\\A");
  EXPECT_FALSE(regex_source_new("\\\\G", 1).has_anchor);
  EXPECT_TRUE(regex_source_new("(a)\\1", 1).has_back_references);
  EXPECT_FALSE(regex_source_new("abc", 1).has_back_references);
  // Unlike the anchor rewrite, this check does not pair backslashes: an escaped backslash followed
  // by a digit counts as well.
  EXPECT_TRUE(regex_source_new("\\\\1", 1).has_back_references);
  auto e = regex_source_new("", 3);
  EXPECT_EQ(e.source, "");
  EXPECT_FALSE(e.has_anchor);
  // Only (a) and the named group count. The non-capturing group, the look-behind, the parenthesis
  // inside a class and the escaped one do not.
  EXPECT_EQ(count_capture_groups(R"X((a)(?:b)(?<n>c)(?<=d)[(]\(e)X"), 2u);
}

TEST(Injections, OrderAndSharing) {
  auto reg = new_registry();
  auto g = load(R"J({"scopeName":"host","injections":{
      "R:b":{"match":"r"},"a":{"match":"n"},"L:c, L:d":{"match":"l"}}})J",
                reg);
  // The returned Grammar is discarded; the call is made for the registration alone.
  load(R"J({"scopeName":"inj","injectionSelector":"L:x","patterns":[{"include":"$self"}]})J", reg,
       std::vector<std::string>{});
  load(R"J({"scopeName":"noselector","patterns":[]})J", reg);
  // The list for "host" is kept under the injector's scope name... registered with the host.
  reg->add_grammar(*read_raw_grammar(R"J({"scopeName":"host2"})J"),
                   std::vector<std::string>{"inj", "noselector", "unknown"});
  auto list = g->injections();
  // Three injections give four entries, since each comma-separated selector gets its own entry
  // while sharing one rule. They are sorted by priority: -1 for "L:", 0 for none, 1 for "R:".
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].selector, "L:c, L:d");
  EXPECT_EQ(list[1].selector, "L:c, L:d");
  EXPECT_EQ(list[0].rule_id, list[1].rule_id);
  EXPECT_EQ(list[0].priority, -1);
  EXPECT_EQ(list[2].selector, "a");
  EXPECT_EQ(list[3].selector, "R:b");
  EXPECT_EQ(list[3].priority, 1);
  // Taken after the first request, so a second one that compiled the rules again would raise it.
  const auto count = g->rule_count();
  EXPECT_EQ(g->injections().size(), 4u);
  EXPECT_EQ(g->rule_count(), count); // cached

  // This registers "host2" again without an injector list, and the one given above still applies.
  // Of its three names only "inj" contributes: "noselector" has no selector and "unknown" is not
  // registered.
  auto host2 =
      load(R"J({"scopeName":"host2","injections":{"R:z":{"match":"z"}}})J", reg, std::nullopt);
  auto l2 = host2->injections();
  ASSERT_EQ(l2.size(), 2u);
  EXPECT_EQ(l2[0].selector, "L:x");
  EXPECT_EQ(l2[1].selector, "R:z");
  auto injected = host2->rule(l2[0].rule_id);
  EXPECT_EQ(injected->header.name, "inj");
  ASSERT_EQ(injected->patterns.size(), 1u); // "$self" of the injecting grammar
  EXPECT_EQ(host2->rule(injected->patterns[0])->header.name, "inj");
}

TEST(Injections, NoneAndLateRegistration) {
  auto reg = new_registry();
  auto g = load(R"J({"scopeName":"h"})J", reg);
  // This first request has to come before the injector is registered: it fixes the list, and an
  // empty result is kept just like a filled one.
  EXPECT_TRUE(g->injections().empty());
  load(R"J({"scopeName":"i","injectionSelector":"x","patterns":[]})J", reg);
  reg->add_grammar(*read_raw_grammar(R"J({"scopeName":"h"})J"), std::vector<std::string>{"i"});
  EXPECT_TRUE(g->injections().empty());
}

} // namespace
} // namespace tarn::textmate
