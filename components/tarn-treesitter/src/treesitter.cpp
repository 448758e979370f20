// Grammar lookup and parser set-up (see treesitter.hpp).
#include "tarn/treesitter/treesitter.hpp"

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

} // namespace tarn::treesitter
