// The tree-sitter runtime and its grammars, shared by every user (highlighting, code chunking):
// the grammar of each language, RAII owners for the runtime's parser, tree, query and query
// cursor, and a time budget for parsing and querying. Nothing here is specific to one use.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <tree_sitter/api.h>

namespace tarn::treesitter {

enum class Grammar { rust, go, python, javascript, typescript, tsx };

// The grammar's language object (static data of the grammar library; never freed).
const TSLanguage* language(Grammar grammar);
std::string_view grammar_name(Grammar grammar);

namespace detail {
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct QueryDeleter {
  void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct QueryCursorDeleter {
  void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};
} // namespace detail

using Parser = std::unique_ptr<TSParser, detail::ParserDeleter>;
using Tree = std::unique_ptr<TSTree, detail::TreeDeleter>;
using Query = std::unique_ptr<TSQuery, detail::QueryDeleter>;
using QueryCursor = std::unique_ptr<TSQueryCursor, detail::QueryCursorDeleter>;

inline Parser make_parser() {
  return Parser(ts_parser_new());
}
inline QueryCursor make_query_cursor() {
  return QueryCursor(ts_query_cursor_new());
}

// A parser set to the grammar. A grammar the runtime refuses is a defect of the build: the
// program stops with "language version mismatch".
Parser make_parser(Grammar grammar);

// A time budget shared by one parse and the query runs over its tree. Error recovery and queries
// over deeply nested trees can take minutes on hostile text; the runtime's progress callbacks stop
// the work once the deadline has passed. The budget starts when it is made.
class Budget {
public:
  explicit Budget(std::chrono::steady_clock::duration limit);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Parses the whole text as UTF-8 without an earlier tree. No tree when the budget ran out (the
  // parser is reset, ready for another text) or the parser has no grammar.
  Tree parse(TSParser* parser, std::string_view text);
  // Starts `query` on `node` with the cursor's timeout set to what is left of the budget. Once it
  // is spent, ts_query_cursor_next_match reports no further match; spent() tells that end from
  // the query's own.
  void exec(TSQueryCursor* cursor, const TSQuery* query, TSNode node);
  // Whether a parse or query run was stopped by the budget.
  bool spent() const;

private:
  using Clock = std::chrono::steady_clock;
  bool check();

  Clock::time_point deadline_;
  bool spent_ = false;
  bool queried_ = false;
};

} // namespace tarn::treesitter
