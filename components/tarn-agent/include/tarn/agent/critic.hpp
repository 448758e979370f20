// The critic: its two review criteria and the reader that turns the critic model's reply into a
// verdict ("VERDICT: PASS|REVISE", "SCORE: <0-100>", then "- issue" lines, read loosely).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

struct CriticCriterion {
  std::string name;
  std::string question;
};

struct CriticVerdict {
  std::vector<std::string> issues;
  double score = 1.0;
  bool pass = true;
};

// `s` without leading and trailing code points of the White_Space property.
std::string_view trim_white_space(std::string_view s);

// Always "Correctness" then "Ponytail".
const std::vector<CriticCriterion>& critic_criteria();

// Never fails: a reply without a verdict line passes, a missing score falls back to 1.0 (pass)
// or 0.0 (revise), and lines of other shapes are ignored.
CriticVerdict parse_critic_verdict(std::string_view reply);

} // namespace tarn::agent
