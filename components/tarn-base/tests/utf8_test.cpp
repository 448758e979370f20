// UTF-8 validity and lossy decoding.
#include <gtest/gtest.h>

#include "tarn/utf8.hpp"

namespace tarn {
namespace {

TEST(Utf8, ValidityAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain/é/日本/🔑", true, "plain/é/日本/🔑"},
      {"a\xff" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"end\xE6\x97", false, "end\xEF\xBF\xBD"},  // cut short: one maximal subpart
      {"\xF0\x90\x80x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

} // namespace
} // namespace tarn
