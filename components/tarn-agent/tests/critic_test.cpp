// The critic's criteria and the loose reader of its verdicts.
#include "tarn/agent/critic.hpp"

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

TEST(CriticCriteria, TwoFixedCriteriaInOrder) {
  const auto& c = critic_criteria();
  // ASSERT ends the test on a wrong size, so the indexing below stays in range.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "Correctness");
  EXPECT_EQ(c[0].question,
            "Nhiệm vụ đã THỰC SỰ hoàn thành đúng chưa? Không bịa API/đường dẫn/kết quả; mọi "
            "khẳng định dựa trên dữ liệu đã đọc; khớp yêu cầu người dùng; xử lý ca biên.");
  EXPECT_EQ(c[1].name, "Ponytail");
  EXPECT_EQ(c[1].question, "Giải pháp có ĐƠN GIẢN nhất mà vẫn đúng không? Xoá > thêm; không "
                           "trừu tượng thừa; không phình scope ngoài yêu cầu.");
}

struct VerdictCase {
  const char* reply;
  bool pass;
  double score;
  std::vector<std::string> issues;
};

// The first non-blank line decides the verdict: "looks fine" followed by a REVISE line still
// passes. Bullets count as issues only on a revise. Without a readable score a pass gets 1.0 and a
// revise 0.0, and unreadable scores are passed over, so "abc", "-5", "70" gives 0.7.
TEST(ParseCriticVerdict, Table) {
  const std::vector<VerdictCase> cases = {
      {"", true, 1.0, {}},
      {" \n\t\r\n\u3000\n", true, 1.0, {}},
      {"VERDICT: PASS\nSCORE: 90\n- not an issue\n", true, 0.9, {}},
      {"VERDICT: REVISE\nSCORE: 40\n- a\n- b", false, 0.4, {"a", "b"}},
      {"\r\n  verdict: revise please\r\n- x\r\n", false, 0.0, {"x"}},
      // Full upper-casing: the long s upper-cases to S.
      {"reviſe", false, 0.0, {}},
      {"looks fine\nVERDICT: REVISE\n- a", true, 1.0, {}},
      {"VERDICT: REVISE", false, 0.0, {}},
      // Non-breaking spaces and ideographic spaces are trimmed like ASCII blanks.
      {"\u00a0VERDICT: REVISE\u00a0\n\u3000-\tfix it\u2003\n", false, 0.0, {"fix it"}},
      {"VERDICT: REVISE\n* star\n1. num\n-dash\n-\n   - word\n-  \n", false, 0.0, {"word"}},
      {"VERDICT: REVISE\nScore: abc\nSCORE: -5\nscore: 70", false, 0.7, {}},
      {"VERDICT: PASS\nscore: x", true, 1.0, {}},
      {"VERDICT: PASS\nSCORE:", true, 1.0, {}},
      {"SCORE: 55 VERDICT: REVISE", false, 0.55, {}},
      {"VERDICT: PASS\nsCoRe:\t .5", true, 0.5, {}},
      {"VERDICT: PASS\nSCORE: 5.", true, 0.05, {}},
      {"VERDICT: PASS\nSCORE: 1.2.3\nSCORE: 20", true, 0.2, {}},
  };
  for (const auto& c : cases) {
    CriticVerdict v = parse_critic_verdict(c.reply);
    EXPECT_EQ(v.pass, c.pass) << c.reply;
    // Scores such as 0.55 need not match the literal bit for bit, so a few units of rounding are
    // allowed.
    EXPECT_DOUBLE_EQ(v.score, c.score) << c.reply;
    EXPECT_EQ(v.issues, c.issues) << c.reply;
  }
}

// Numbers above 1 are read as percentages: 85 gives 0.85 and 1.5 gives 0.015, while 1 stays 1.0.
// 250 would be 2.5 and is capped at 1.0. In "85/100" only the leading number counts.
TEST(ParseCriticVerdict, ScoreValues) {
  const std::vector<std::pair<const char*, double>> cases = {
      {"85", 0.85}, {"0.7", 0.7}, {"1", 1.0},       {"1.5", 0.015},
      {"250", 1.0}, {"0", 0.0},   {"85/100", 0.85},
  };
  for (const auto& [text, score] : cases) {
    CriticVerdict v = parse_critic_verdict(std::string("VERDICT: PASS\nSCORE: ") + text);
    EXPECT_DOUBLE_EQ(v.score, score) << text;
  }
}

} // namespace
} // namespace tarn::agent
