// RegexSource: a rule's regex text after the "\z" rewrite, the id it reports when it wins, and
// what the analysis found (anchors, back-references), with the four anchor variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::textmate {

struct AnchorVariants {
  std::string neither; // \A and \G both switched off
  std::string a_only;
  std::string g_only;
  std::string both;
};

struct RegexSource {
  std::string source;
  std::optional<AnchorVariants> anchor_variants;
  std::int32_t rule_id = 0;
  bool has_anchor = false;
  bool has_back_references = false;
};

RegexSource regex_source_new(std::string_view text, std::int32_t rule_id);
AnchorVariants build_anchor_variants(std::string_view source);

// The number of capture groups a pattern can hold: unescaped "(" outside character classes that
// do not start a non-capturing construct (named groups count).
std::size_t count_capture_groups(std::string_view pattern);

} // namespace tarn::textmate
