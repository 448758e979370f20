// Grammar lookup, parser set-up and the parse and query budget (see treesitter.hpp).
#include "tarn/treesitter/treesitter.hpp"

#include <algorithm>
#include <cstdint>

#include "tarn/log.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace tarn::treesitter {

const TSLanguage* language(Grammar grammar) {
  switch (grammar) {
  case Grammar::rust:
    return tree_sitter_rust();
  case Grammar::go:
    return tree_sitter_go();
  case Grammar::python:
    return tree_sitter_python();
  case Grammar::javascript:
    return tree_sitter_javascript();
  case Grammar::typescript:
    return tree_sitter_typescript();
  case Grammar::tsx:
    return tree_sitter_tsx();
  }
  return nullptr;
}

std::string_view grammar_name(Grammar grammar) {
  switch (grammar) {
  case Grammar::rust:
    return "rust";
  case Grammar::go:
    return "go";
  case Grammar::python:
    return "python";
  case Grammar::javascript:
    return "javascript";
  case Grammar::typescript:
    return "typescript";
  case Grammar::tsx:
    return "tsx";
  }
  return {};
}

Parser make_parser(Grammar grammar) {
  auto parser = make_parser();
  if (!ts_parser_set_language(parser.get(), language(grammar)))
    log::panic("language version mismatch");
  return parser;
}

Budget::Budget(std::chrono::steady_clock::duration limit) : deadline_(Clock::now() + limit) {}

bool Budget::check() {
  if (!spent_ && Clock::now() >= deadline_)
    spent_ = true;
  return spent_;
}

Tree Budget::parse(TSParser* parser, std::string_view text) {
  if (check())
    return nullptr;
  TSInput input{};
  input.payload = &text;
  input.encoding = TSInputEncodingUTF8;
  input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) -> const char* {
    const auto* t = static_cast<const std::string_view*>(payload);
    if (byte >= t->size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = static_cast<uint32_t>(std::min<std::size_t>(t->size() - byte, UINT32_MAX));
    return t->data() + byte;
  };
  TSParseOptions options{};
  options.payload = this;
  options.progress_callback = [](TSParseState* state) {
    return static_cast<Budget*>(state->payload)->check();
  };
  Tree tree(ts_parser_parse_with_options(parser, nullptr, input, options));
  if (!tree && spent_)
    ts_parser_reset(parser); // drop the half-done parse kept for resumption
  return tree;
}

void Budget::exec(TSQueryCursor* cursor, const TSQuery* query, TSNode node) {
  // The cursor's own timeout rather than a progress callback: with a callback the runtime works
  // out the byte offset of every step, which costs a tenth of the query's time.
  using std::chrono::microseconds;
  const auto left = std::chrono::duration_cast<microseconds>(deadline_ - Clock::now());
  ts_query_cursor_set_timeout_micros(
      cursor, static_cast<uint64_t>(std::max<microseconds::rep>(left.count(), 1)));
  ts_query_cursor_exec(cursor, query, node);
  queried_ = true;
}

bool Budget::spent() const {
  // A query run that stopped past the deadline was stopped by the timeout.
  return spent_ || (queried_ && Clock::now() >= deadline_);
}

} // namespace tarn::treesitter
