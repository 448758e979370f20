// Scope selectors: tokens, alternatives with priorities, matcher trees and path matching.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "tarn/log.hpp"
#include "tarn/textmate/matcher.hpp"

namespace tarn::textmate {
namespace {

// Renders each alternative as its priority followed by its matcher tree, so a test can compare
// whole parses as text.
std::vector<std::string> parsed(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& alt : parse_selector(text))
    out.push_back(std::to_string(alt.priority) + " " + alt.matcher->describe());
  return out;
}

TEST(Selector, ReadsAlternatives) {
  using V = std::vector<std::string>;
  // L: gives priority -1, R: gives 1 and everything else 0. Malformed input still yields a tree:
  // an unclosed parenthesis ends with the text, and a lone "-" becomes a negation without operand.
  // A "|" outside parentheses ends the reading, so "a | b" keeps only a. A prefix counts only at
  // the start of an alternative, so in "a R:b" the R: becomes a name in the path.
  const std::vector<std::pair<std::string, V>> cases = {
      {"L:text.html - comment, R:source.js",
       {"-1 (and (path text.html) (not (path comment)))", "1 (and (path source.js))"}},
      {"L:source.js", {"-1 (and (path source.js))"}},
      {"X:source", {"0 (and (path X:source))"}},
      {"(a | b) c", {"0 (and (or (and (path a)) (and (path b))) (path c))"}},
      {"(a, b", {"0 (and (or (and (path a)) (and (path b))))"}},
      {"a | b", {"0 (and (path a))"}},
      {"-", {"0 (and (not))"}},
      {"", {"0 (and)"}},
      {"a R:b", {"0 (and (path a R: b))"}},
      {"a > b * c", {"0 (and (path a b c))"}},
      {"source.js string", {"0 (and (path source.js string))"}},
      {"(a b | c)", {"0 (and (or (and (path a b)) (and (path c))))"}},
      {"a -b", {"0 (and (path a) (not (path b)))"}},
      {"(a ||, b)", {"0 (and (or (and (path a)) (and (path b))))"}},
      {"\u00e9t\u00e9.x", {"0 (and (path \u00e9t\u00e9.x))"}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parsed(text), want) << text;
}

TEST(Selector, UnknownPriorityIsLogged) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::mutex m;
  // The sink holds references to the locals above, so it has to be removed before this test
  // returns.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(m);
    lines.emplace_back(std::string(r.target), std::string(r.message));
  });
  // With the space, "X:" is a token of its own and is taken for a priority that is not known. In
  // "X:source" the same letters belong to one name, so the second parse must log nothing.
  EXPECT_EQ(parsed("X: source"), std::vector<std::string>{"0 (and (path source))"});
  const auto after_first = lines.size();
  parsed("X:source");
  // The sink is reset before the first ASSERT, since a failing ASSERT returns at once and would
  // leave it pointing at dead locals.
  log::set_sink({});
  ASSERT_EQ(after_first, 1u);
  EXPECT_EQ(lines[0].first, "tarn_textmate::matcher");
  EXPECT_EQ(lines[0].second, "unknown priority `X:` in scope selector");
  EXPECT_EQ(lines.size(), 1u);
}

// Takes the scopes outermost first and judges the first alternative only. Even an empty selector
// parses to one alternative, so index 0 exists for the selectors used here.
bool matches(std::string_view selector, std::vector<std::string_view> scopes) {
  const auto alternatives = parse_selector(selector);
  const auto& m = *alternatives[0].matcher;
  const bool by_names = m.matches(scopes);
  // The same scopes as a chain must give the same answer.
  ScopePathPtr chain;
  // Pushing in list order leaves the chain at the innermost scope. With no scopes it stays null,
  // and the matcher must accept that as an empty path.
  for (auto s : scopes)
    chain = ScopePath::push(std::move(chain), std::string(s));
  EXPECT_EQ(m.matches(chain.get()), by_names) << selector;
  return by_names;
}

TEST(Selector, Matching) {
  struct Case {
    std::string selector;
    std::vector<std::string_view> scopes;
    bool want;
  };
  // Path names must be found in order, with gaps allowed, and each needs a scope of its own: "a a"
  // fails on a single a. A name matches a whole scope or a prefix that ends at a dot, so source
  // fits source.ts but not sourcefile. For "a b a" the scopes a, a, b fail because no a follows
  // the b. A negation without operand matches nothing, while an empty selector matches everything
  // tried.
  const std::vector<Case> cases = {
      {"source.js string", {"source.js", "meta.embedded", "string.quoted"}, true},
      {"source.js string", {"string.quoted", "source.js"}, false},
      {"source", {"sourcefile"}, false},
      {"source", {"source.ts"}, true},
      {"source", {""}, false},
      {"a b", {"a"}, false},
      {"-", {"a"}, false},
      {"", {"a"}, true},
      {"a -comment", {"a", "comment.line"}, false},
      {"a -comment", {"a", "string"}, true},
      {"(x | a) b", {"a", "b"}, true},
      {"(x | y) b", {"a", "b"}, false},
      {"a a", {"a"}, false},
      {"a a", {"a.x", "b", "a"}, true},
      {"a b a", {"a", "a", "b"}, false},
      {"a b a", {"a", "b", "b", "a.y"}, true},
      {"a", {}, false},
      {"", {}, true},
      {"-a", {}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.selector, c.scopes), c.want) << c.selector;
}

// Random selectors over random deep chains: the answer over the chain (kept answers and all) is
// the answer over the listed names.
TEST(Selector, ChainAnswersAgreeWithNameLists) {
  // The fixed seed repeats the same selectors and chains on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(77);
  const std::vector<std::string> names = {"a", "a.b", "b", "b.c", "c", "source.x"};
  const std::vector<std::string> words = {"a", "a.b", "b", "c", "source", "-", "(", ")", "|"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> list;
    ScopePathPtr chain;
    // Keeps the chain at each depth: entries[d - 1] is the path made of the first d names.
    std::vector<ScopePathPtr> entries;
    for (unsigned n = rng() % 120; n > 0; --n) {
      list.push_back(names[rng() % names.size()]);
      chain = ScopePath::push(std::move(chain), list.back());
      entries.push_back(chain);
    }
    // One to six words are joined without regard to grammar, so unbalanced parentheses and
    // dangling operators come up too.
    std::string text;
    for (unsigned n = 1 + rng() % 6; n > 0; --n)
      text += words[rng() % words.size()] + " ";
    const auto alternatives = parse_selector(text);
    // The same matchers are asked at growing depths of one chain, so an answer kept for an outer
    // entry can be reused further in and would show here if it were wrong. Depth 0 tests the null
    // chain.
    for (std::size_t depth = 0; depth <= entries.size(); depth += 1 + rng() % 9) {
      const std::vector<std::string_view> views(list.begin(), list.begin() + depth);
      const ScopePath* innermost = depth ? entries[depth - 1].get() : nullptr;
      for (const auto& alt : alternatives)
        ASSERT_EQ(alt.matcher->matches(innermost), alt.matcher->matches(views))
            << text << " at depth " << depth;
    }
  }
}

TEST(Selector, Tokenizer) {
  // The priority prefix is split from the name after it, a hyphen inside a name does not split it,
  // and ">" and "*" are dropped like spaces.
  SelectorTokenizer t("L:a.b-c >* (x,|)");
  std::vector<std::string> tokens;
  while (auto tok = t.next_token())
    tokens.push_back(*tok);
  EXPECT_EQ(tokens, (std::vector<std::string>{"L:", "a.b-c", "(", "x", ",", "|", ")"}));
}

} // namespace
} // namespace tarn::textmate
