// The front end of the search's regular expressions: it accepts the common syntax (classes,
// repetition, alternation, groups, anchors, flags; no look-around, no back-references) and writes
// the PCRE2 pattern that matches the same text, with Unicode's definitions of \w, \s, \d and \b
// (PCRE2's own differ) and case folding applied to properties as to everything else. Alongside it
// builds the expression tree that decides the size limit (regex_size.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "regex_size.hpp"

namespace tarn::workspace::detail {

enum class RegexForm {
  Line,     // matched against one line: "^" and "$" at the ends of the line
  Candidate // matched against a whole buffer: finds every line that can hold a match (and more)
};

struct TranslatedRegex {
  std::string pcre2;
  // Characters every match contains (empty when none is known or the pattern has a top-level
  // alternation), and whether the pattern turns on case-insensitive matching itself.
  std::vector<std::uint32_t> required;
  // The longest run of those that every match holds side by side, as UTF-8 (empty when none).
  std::string literal_run;
  bool case_flag = false;
  RegexNode tree;
};

// The PCRE2 form of `pattern`, or the error message. `case_insensitive` is the starting state of
// the "i" flag.
std::expected<TranslatedRegex, std::string> translate_regex(std::string_view pattern,
                                                            RegexForm form, bool case_insensitive);

} // namespace tarn::workspace::detail
