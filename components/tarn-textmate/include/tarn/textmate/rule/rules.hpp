// Compiled rules: the five rule kinds, rule headers, capture lists and include references.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/textmate/grammar/raw.hpp"
#include "tarn/textmate/rule/regex_source.hpp"

namespace tarn::textmate {

using RuleId = std::uint32_t;

// True when the text holds "$N" or "${N:/downcase}" / "${N:/upcase}".
bool has_capture_reference(std::string_view text);

struct RuleHeader {
  std::optional<Location> location;
  RuleId id = 0;
  std::optional<std::string> name;
  bool name_is_capturing = false;
  std::optional<std::string> content_name;
  bool content_name_is_capturing = false;

  static RuleHeader make(std::optional<Location> location, RuleId id,
                         std::optional<std::string> name, std::optional<std::string> content_name);
};

enum class RuleKind { match, begin_end, begin_while, include_only, capture };

// Entry = group number; 0 means no capture rule for that group (rule id 0 is never used).
using CaptureList = std::vector<RuleId>;

struct Rule {
  RuleKind kind = RuleKind::include_only;
  RuleHeader header;
  // match_source for a match rule, begin_source for begin/end and begin/while rules.
  RegexSource match_or_begin;
  // captures of a match rule, begin_captures otherwise.
  CaptureList captures;
  // end_source or while_source, with their captures.
  RegexSource end_or_while;
  CaptureList end_or_while_captures;
  std::vector<RuleId> patterns;
  bool end_has_back_references = false; // also while_has_back_references
  bool apply_end_pattern_last = false;
  bool has_missing_patterns = false;
  std::optional<RuleId> retokenize_rule; // capture rules only
};

struct IncludeReference {
  enum class Kind { base, self, repository, grammar, grammar_rule };
  Kind kind;
  std::string scope;
  std::string name;
};
IncludeReference parse_include(std::string_view text);

} // namespace tarn::textmate
