#include "tarn/json/take_chars.hpp"

#include <gtest/gtest.h>

namespace {

using tarn::json::take_chars;

TEST(TakeChars, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"hello", 0, ""},
      {"", 4, ""},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},                // é is two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"}, // € is three
      {"a\xF0\x9F\x98\x80z", 2, "a\xF0\x9F\x98\x80"},  // an emoji is four
      {"a\xF0\x9F\x98\x80z", 1, "a"},
      {"\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_chars(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

TEST(TakeChars, NeverEndsInsideACharacter) {
  // A text cut short in the middle of its last character keeps only whole ones.
  EXPECT_EQ(take_chars("ab\xE2\x82", 3), "ab");
  EXPECT_EQ(take_chars("\xC3", 1), "");
  // Stray bytes count one each.
  EXPECT_EQ(take_chars("\x80\x80x", 2), "\x80\x80");
}

} // namespace
