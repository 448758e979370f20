// A simple, stateless TextMate tokenizer for whole texts with a grammar given in the same call: the
// grammar's raw records as read from JSON, the rule model built from them, and the line tokenizer.
// At each position the first rule whose expression matches right there gives one token; there are
// no capture scopes, no regions that continue past a begin match, and nothing passes between lines.
// The grammar is outside input: reading is depth-limited, every search is bounded, include walks
// stop at depth 8, and nothing compiled outlives one tokenize call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::syntax::textmate {

// ---- raw records, as read from the grammar text ----
// Members are declared in the positional order of the array form.

struct RawCaptureName {
  std::optional<std::string> name;
};
// Captures objects: arbitrary keys; a key given twice keeps its last value.
using RawCaptures = std::map<std::string, RawCaptureName>;

struct RawPattern {
  std::optional<std::string> match;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  std::optional<std::string> while_;
  std::optional<std::string> name;
  std::optional<std::string> content_name;
  RawCaptures captures;
  RawCaptures begin_captures;
  RawCaptures end_captures;
  RawCaptures while_captures;
  std::vector<RawPattern> patterns;
  std::optional<std::string> include;
};

struct RawRepo {
  std::vector<RawPattern> patterns;
  std::optional<std::string> match;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  std::optional<std::string> name;
  RawCaptures captures;
  RawCaptures begin_captures;
  RawCaptures end_captures;
  std::optional<std::string> include;
};

struct RawGrammar {
  std::optional<std::string> scope_name;
  std::vector<std::string> file_types;
  std::vector<RawPattern> patterns;
  std::map<std::string, RawRepo> repository; // a name given twice keeps its last entry
};

const json::RecordSpec<RawCaptureName>& record_spec(json::Tag<RawCaptureName>);
const json::RecordSpec<RawPattern>& record_spec(json::Tag<RawPattern>);
const json::RecordSpec<RawRepo>& record_spec(json::Tag<RawRepo>);
const json::RecordSpec<RawGrammar>& record_spec(json::Tag<RawGrammar>);

// ---- rule model ----

struct IncludeTarget {
  enum class Kind { SelfGrammar, BaseGrammar, Repository, External };
  Kind kind = Kind::External;
  std::string name; // Repository: the name after "#"; External: the whole text

  // "$self", "$base" (exact), "#name", anything else external.
  static IncludeTarget parse(std::string_view text);
  bool operator==(const IncludeTarget&) const = default;
};

struct Rule {
  enum class Kind { Match, BeginEnd, BeginWhile, Include };
  Kind kind = Kind::Match;
  std::string expression;   // Match: the match expression; BeginEnd/BeginWhile: begin
  std::string end_or_while; // BeginEnd: end; BeginWhile: while (not used for tokenizing)
  std::optional<std::string> name;
  IncludeTarget target; // Include only

  // The first case that applies: include, match, begin+while, begin+end, else an empty match rule
  // (which never matches). Nested patterns are dropped.
  static Rule from_raw_pattern(const RawPattern& raw);
};

struct GrammarError {
  std::string detail; // the JSON reader's message, with its line and column
  // "invalid JSON grammar: {detail}"
  std::string message() const;
};

struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::string> scopes; // the grammar's scope name, then the rule's name if any
};

struct TokenizedLine {
  std::size_t line = 0;
  std::vector<Token> tokens;
};

struct Grammar {
  std::string scope_name;
  std::vector<std::string> file_types;
  std::vector<Rule> patterns;
  std::map<std::string, std::vector<Rule>> repository;

  static std::expected<Grammar, GrammarError> from_json(std::string_view text);
  static Grammar from_raw(const RawGrammar& raw);

  // Splits at "\n" (a "\r" directly before it is dropped; no line after a final "\n") and
  // tokenizes each line from the same start. Expressions are compiled at most once per call.
  std::vector<TokenizedLine> tokenize_lines(std::string_view source) const;
  // One line without its terminator.
  std::vector<Token> tokenize_line(std::string_view line) const;
};

} // namespace tarn::syntax::textmate
