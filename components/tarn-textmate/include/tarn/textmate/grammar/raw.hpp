// TextMate grammar JSON as the engine reads it: RawGrammar, RawRule, Location and the strict
// text reader (known keys once, unknown keys skipped, rule maps ordered by key bytes).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::textmate {

struct Location {
  std::string filename;
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

struct RawRule;
// Repository, injections and capture maps: ordered by key bytes; a repeated key keeps the later.
using RawRuleMap = std::map<std::string, RawRule>;

struct RawRule {
  std::optional<std::string> include;
  std::optional<std::string> name;
  std::optional<std::string> content_name;
  std::optional<std::string> match;
  std::optional<RawRuleMap> captures;
  std::optional<std::string> begin;
  std::optional<RawRuleMap> begin_captures;
  std::optional<std::string> end;
  std::optional<RawRuleMap> end_captures;
  std::optional<std::string> while_;
  std::optional<RawRuleMap> while_captures;
  std::optional<std::vector<RawRule>> patterns;
  std::optional<RawRuleMap> repository;
  std::optional<bool> apply_end_pattern_last;
  std::optional<Location> location;
};

struct RawGrammar {
  std::string scope_name;
  RawRuleMap repository;
  std::vector<RawRule> patterns;
  std::optional<RawRuleMap> injections;
  std::optional<std::string> injection_selector;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::string> name;
  std::optional<std::string> first_line_match;
  std::optional<Location> location;
};

const json::RecordSpec<Location>& record_spec(json::Tag<Location>);
const json::RecordSpec<RawRule>& record_spec(json::Tag<RawRule>);
const json::RecordSpec<RawGrammar>& record_spec(json::Tag<RawGrammar>);

// Reads a grammar text; the error's message() ends with " at line L column C".
std::expected<RawGrammar, json::TextError> read_raw_grammar(std::string_view text);

// A copy whose repository holds "$self" (the grammar's patterns under its scope name) and
// "$base" (the given base rule, or a second "$self").
RawGrammar prepare_grammar(const RawGrammar& grammar, const std::optional<RawRule>& base);

} // namespace tarn::textmate
