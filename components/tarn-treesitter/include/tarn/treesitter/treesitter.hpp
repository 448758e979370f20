// The tree-sitter runtime and its grammars, shared by every user (highlighting, code chunking):
// the grammar of each language and RAII owners for the runtime's parser, tree, query and query
// cursor. Nothing here is specific to one use.
#pragma once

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

} // namespace tarn::treesitter
