// The states matcher of the search's expressions: the expression tree written in RE2's syntax, so
// that an automaton (no backtracking, time linear in the subject) answers whether and where a
// match starts. Everything but Unicode word boundaries is written exactly, and then RE2's match
// is the answer itself (its leftmost-first rules are the ones the common line-oriented searchers
// follow); word boundaries are left out, so the automaton matches more than the expression and
// only tells where the backtracking matcher may find a match.
#pragma once

#include <optional>
#include <string>

#include "regex_size.hpp"

namespace tarn::workspace::detail {

struct StatesPattern {
  std::string text;
  bool exact = true; // matches exactly what the expression matches
};

// The pattern for one line, or (`buffer`) for a whole buffer, where it finds every line that can
// hold a match (and may find more). nullopt where RE2 cannot take the expression (repetition
// counts past its 1,000, or nesting past what it reads).
std::optional<StatesPattern> states_pattern(const RegexNode& root, bool buffer);

} // namespace tarn::workspace::detail
