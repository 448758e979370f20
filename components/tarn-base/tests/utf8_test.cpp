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
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"end\xE6\x97", false, "end\xEF\xBF\xBD"}, // cut short: one maximal subpart
      {"\xF0\x90\x80x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, StrictCheckNamesTheBadSequence) {
  struct Case {
    std::string bytes;
    std::string cause; // empty: valid
  };
  const std::vector<Case> cases = {
      {"plain/é/日本/🔑", ""},
      {"", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 2"},   // overlong lead byte
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong 3 bytes
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
      {"x\xE6\x97y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x90\x80y", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xE6\x97", "incomplete utf-8 byte sequence from index 2"},
      {"\xF4\x8F\xBF", "incomplete utf-8 byte sequence from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto r = check_utf8(c.bytes);
    EXPECT_EQ(r ? std::string() : r.error(), c.cause) << c.bytes;
    EXPECT_EQ(r.has_value(), valid_utf8(c.bytes)) << c.bytes;
  }
}

} // namespace
} // namespace tarn
