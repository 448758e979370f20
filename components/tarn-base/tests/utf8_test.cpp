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

// The description names the maximal ill-formed subpart, or the unfinished character at the end.
TEST(Utf8, FirstErrorDescription) {
  struct Case {
    std::string bytes;
    std::string description; // empty: valid
  };
  const std::vector<Case> cases = {
      {"0123456789\xff", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"abcd\xC3", "incomplete utf-8 byte sequence from index 4"},
      {"abcd\xE6\x97", "incomplete utf-8 byte sequence from index 4"},
      {"\xE6\x97x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x90\x80x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
      {"\xED\xA0", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate lead
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},         // lone continuation
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},         // never a lead byte
      {"a long ascii prefix \xC3\xA9\xC3", "incomplete utf-8 byte sequence from index 22"},
      {"plain/é/日本/🔑", ""},
  };
  for (const auto& c : cases) {
    auto e = utf8_error(c.bytes);
    EXPECT_EQ(e ? e->description() : "", c.description) << c.bytes;
  }
}

} // namespace
} // namespace tarn
