// Every grammar of the npm package tm-grammars: the ones whose JSON the reader refuses, rule
// tables that stay small (one compiled rule per repository entry), and every regex source handed
// to Oniguruma, with the rejected ones kept in a fixture so a change shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tarn/read_file.hpp"
#include "tarn/textmate/grammar/grammar.hpp"
#include "tarn/textmate/regex_check.hpp"

namespace tarn::textmate {
namespace {

namespace fs = std::filesystem;

// Declared ahead because rules and rule maps nest in each other and the two counters call one
// another.
std::size_t count_rules(const RawRule& r);

// An absent map counts as zero, the same as an empty one.
std::size_t count_map(const std::optional<RawRuleMap>& m) {
  std::size_t n = 0;
  if (m)
    for (const auto& [k, v] : *m)
      n += count_rules(v);
  return n;
}

// Counts the rule itself plus everything nested in its capture maps, repository and patterns: a
// rule with two plain patterns gives 3.
std::size_t count_rules(const RawRule& r) {
  std::size_t n = 1 + count_map(r.captures) + count_map(r.begin_captures) +
                  count_map(r.end_captures) + count_map(r.while_captures) + count_map(r.repository);
  if (r.patterns)
    for (const auto& p : *r.patterns)
      n += count_rules(p);
  return n;
}

// Keeps each fixture record on one line. Backslashes are doubled as well, so a real line break and
// a backslash followed by n in the source stay distinct.
std::string escape_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

TEST(RealGrammars, EveryTmGrammarLoadsOrFailsAsListed) {
  const fs::path dir = fs::path(TARN_NODE_MODULES) / "tm-grammars" / "grammars";
  ASSERT_TRUE(fs::is_directory(dir)) << "run scripts/deps.sh to fetch " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    files.push_back(e.path());
  // Directory iteration has no specified order. The listing is compared as one text, so the files
  // must be visited in a fixed order.
  std::sort(files.begin(), files.end());
  // The exact count makes a changed set of grammars fail here first, before the lists below are
  // compared.
  ASSERT_EQ(files.size(), 260u);

  const std::set<std::string> expected_failures = {"ahk2",       "coq",
                                                   "cpp-macro",  "cpp",
                                                   "elm",        "fortran-free-form",
                                                   "graphql",    "groovy",
                                                   "hack",       "haskell",
                                                   "jinja",      "markdown",
                                                   "marko",      "nextflow-groovy",
                                                   "nextflow",   "perl",
                                                   "purescript", "racket",
                                                   "rst",        "shellscript",
                                                   "sql",        "stata",
                                                   "tcl",        "wikitext",
                                                   "wit",        "xml"};
  std::set<std::string> failures;
  std::vector<std::string> rejected;
  // One registry serves the whole loop, so each grammar is compiled with the ones added before it
  // already registered.
  auto registry = std::make_shared<GrammarRegistry>(TextMateTheme::startup());
  for (const auto& file : files) {
    const std::string name = file.stem().string();
    SCOPED_TRACE(name);
    auto text = read_whole_file(file);
    ASSERT_TRUE(text);
    auto raw = read_raw_grammar(*text);
    if (!raw) {
      failures.insert(name);
      // Only a value of the wrong type is an accepted reason for refusal. A syntax error or a
      // missing field fails the test even for a grammar on the list.
      EXPECT_TRUE(raw.error().message().starts_with("invalid type: ")) << raw.error().message();
      continue;
    }
    // Has to be counted before the raw grammar is moved into the Grammar below.
    std::size_t raw_rules = 2 + count_map(raw->repository) + count_map(raw->injections);
    for (const auto& p : raw->patterns)
      raw_rules += count_rules(p);
    registry->add_grammar(*raw, std::nullopt);
    Grammar g(raw->scope_name, std::move(*raw), {}, 0, registry);
    // Both results are dropped: the calls are there to have the rules compiled, so they must come
    // before the rule count and the loop over the ids.
    g.root_rule_id();
    g.injections();
    // The bound grows with the grammar: 100 raw rules allow at most 400 compiled ones. Compiling a
    // repository entry anew for each include would overrun it.
    EXPECT_LE(g.rule_count(), 4 * raw_rules) << "raw rules " << raw_rules;

    // Lives for one file, so a source repeated within a grammar is tried once, while two grammars
    // sharing a rejected source each get their own line.
    std::set<std::string> seen;
    auto check = [&](const std::string& source) {
      if (!seen.insert(source).second)
        return;
      // An empty text means that the regex compiled.
      if (auto error = regex_compile_error(source); !error.empty())
        rejected.push_back(name + "\t" + escape_line(source) + "\t" + error);
    };
    // Rule ids start at 1 and rule_count() is the exclusive end.
    for (RuleId id = 1; id < g.rule_count(); ++id) {
      auto r = g.rule(id);
      ASSERT_TRUE(r);
      if (r->kind == RuleKind::match || r->kind == RuleKind::begin_end ||
          r->kind == RuleKind::begin_while)
        check(r->match_or_begin.source);
      // These two kinds carry a second regex, which ends the rule or keeps it going. A match rule
      // has only the first.
      if (r->kind == RuleKind::begin_end || r->kind == RuleKind::begin_while)
        check(r->end_or_while.source);
    }
  }
  // Comparing sets catches both directions: a grammar that stops loading and a listed one that
  // starts to load.
  EXPECT_EQ(failures, expected_failures);

  std::string listing;
  for (const auto& line : rejected)
    listing += line + "\n";
  const fs::path fixture = fs::path(TARN_TEST_DATA_DIR) / "onig_rejected_sources.tsv";
  // Setting the variable to any value, even an empty one, rewrites the fixture from this run.
  // Binary mode keeps the line ends as they are, so the later comparison is byte for byte.
  if (std::getenv("TARN_UPDATE_FIXTURES")) {
    std::ofstream(fixture, std::ios::binary) << listing;
    // Returns here, because comparing against the file just written would prove nothing.
    GTEST_SKIP() << "fixture written";
  }
  auto want = read_whole_file(fixture);
  ASSERT_TRUE(want) << fixture;
  EXPECT_EQ(listing, *want);
}

} // namespace
} // namespace tarn::textmate
