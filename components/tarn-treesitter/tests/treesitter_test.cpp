// Each grammar loads into the runtime and parses a small sample into its own root node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tarn/treesitter/treesitter.hpp"

namespace tarn::treesitter {
namespace {

// Drives the tree-sitter runtime through the owners and the Budget class: a parser is made for a
// grammar, a text becomes a tree, and the tree is inspected or queried through a cursor. Nodes
// point into their tree, and a running cursor uses both query and tree, so those owners must
// outlive it. The budget test depends on elapsed time: its 50 ms limits must run out and its 60 s
// limits must not.
struct Sample {
  Grammar grammar;
  const char* source;
  const char* root;
  const char* first_child;
};

TEST(TreeSitter, EveryGrammarParses) {
  const Sample samples[] = {
      {Grammar::rust, "fn main() { let x = 1; }\n", "source_file", "function_item"},
      {Grammar::go, "package main\nfunc f() {}\n", "source_file", "package_clause"},
      {Grammar::python, "def f(x):\n    return x\n", "module", "function_definition"},
      {Grammar::javascript, "const a = () => 1;\n", "program", "lexical_declaration"},
      {Grammar::typescript, "let a: number = 1;\n", "program", "lexical_declaration"},
      {Grammar::tsx, "const e = <div>{a}</div>;\n", "program", "lexical_declaration"},
  };
  for (const auto& s : samples) {
    // The samples share the same checks, so this names the grammar in a failure message.
    SCOPED_TRACE(std::string(grammar_name(s.grammar)));
    const TSLanguage* lang = language(s.grammar);
    ASSERT_NE(lang, nullptr);
    EXPECT_EQ(ts_language_abi_version(lang), 14u);
    auto parser = make_parser(s.grammar);
    Tree tree(ts_parser_parse_string(parser.get(), nullptr, s.source,
                                     static_cast<uint32_t>(std::strlen(s.source))));
    ASSERT_TRUE(tree);
    const TSNode root = ts_tree_root_node(tree.get());
    EXPECT_STREQ(ts_node_type(root), s.root);
    // The runtime gives a tree even for text with syntax errors, so a tree alone does not show
    // that the sample fits the grammar.
    EXPECT_FALSE(ts_node_has_error(root));
    ASSERT_GT(ts_node_named_child_count(root), 0u);
    EXPECT_STREQ(ts_node_type(ts_node_named_child(root, 0)), s.first_child);
  }
}

TEST(TreeSitter, QueryAndCursorOwners) {
  uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  const char* text = "(identifier) @id";
  Query query(ts_query_new(language(Grammar::python), text,
                           static_cast<uint32_t>(std::strlen(text)), &offset, &error));
  ASSERT_TRUE(query);
  auto parser = make_parser(Grammar::python);
  const char* src = "a = b";
  Tree tree(ts_parser_parse_string(parser.get(), nullptr, src, 5));
  auto cursor = make_query_cursor();
  ts_query_cursor_exec(cursor.get(), query.get(), ts_tree_root_node(tree.get()));
  TSQueryMatch m;
  int ids = 0;
  // The pattern has one capture, so `a` and `b` add one each.
  while (ts_query_cursor_next_match(cursor.get(), &m))
    ids += m.capture_count;
  EXPECT_EQ(ids, 2);
  const char* bad = "(no_such_node) @x";
  // A refused query comes back as null, for which the owner never calls its deleter.
  Query broken(ts_query_new(language(Grammar::python), bad, static_cast<uint32_t>(std::strlen(bad)),
                            &offset, &error));
  EXPECT_FALSE(broken);
  EXPECT_EQ(error, TSQueryErrorNodeType);
}

TEST(TreeSitter, BudgetStopsParseAndQuery) {
  // An ample budget changes nothing for ordinary text.
  {
    Budget budget(std::chrono::seconds(60));
    auto parser = make_parser(Grammar::rust);
    Tree tree = budget.parse(parser.get(), "fn main() { let x = 1; }");
    ASSERT_TRUE(tree);
    EXPECT_STREQ(ts_node_type(ts_node_named_child(ts_tree_root_node(tree.get()), 0)),
                 "function_item");
    EXPECT_FALSE(budget.spent());
  }
  // Error recovery over a long run of quotes would take minutes: the parse gives up, and the
  // parser is ready for the next text.
  {
    auto parser = make_parser(Grammar::typescript);
    Budget budget(std::chrono::milliseconds(50));
    // The temporary string lives until the end of this full expression, so the view stays valid
    // for the whole parse.
    EXPECT_FALSE(budget.parse(parser.get(), std::string(32768, '"')));
    EXPECT_TRUE(budget.spent());
    Budget next(std::chrono::seconds(60));
    // Uses the same parser on purpose: without the reset in Budget::parse, the runtime would
    // resume the stopped parse instead of starting this text.
    Tree tree = next.parse(parser.get(), "let a = 1;");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
  }
  // A query over a deeply nested tree is stopped the same way.
  {
    auto parser = make_parser(Grammar::rust);
    const std::string source = "fn f() { " + std::string(40000, '(');
    // The parse gets its own ample budget, because the tree must be complete before the query can
    // be tested.
    Tree tree = Budget(std::chrono::seconds(60)).parse(parser.get(), source);
    ASSERT_TRUE(tree);
    uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    const char* text = "(integer_literal) @n (identifier) @id";
    Query query(ts_query_new(language(Grammar::rust), text,
                             static_cast<uint32_t>(std::strlen(text)), &offset, &error));
    ASSERT_TRUE(query);
    auto cursor = make_query_cursor();
    // Made only now, since the time runs from construction and the parse and query set-up must not
    // use it up.
    Budget budget(std::chrono::milliseconds(50));
    budget.exec(cursor.get(), query.get(), ts_tree_root_node(tree.get()));
    TSQueryMatch m;
    // exec only starts the query; the work, and so the timeout, happens inside these calls.
    while (ts_query_cursor_next_match(cursor.get(), &m)) {
    }
    EXPECT_TRUE(budget.spent());
  }
}

} // namespace
} // namespace tarn::treesitter
