// The debug notation of texts and the White_Space splitting.
#include <gtest/gtest.h>

#include "tarn/text/debug_quote.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::text {
namespace {

TEST(DebugQuote, EscapesWhatCannotStandAsItIs) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 'x'", R"("plain text 'x'")"},
      {"a\tb\"c\\d\x01\n", R"("a\tb\"c\\d\u{1}\n")"},
      {std::string("\0\r\x1b\x7f", 4), R"("\0\r\u{1b}\u{7f}")"},
      {"é日本🙂", "\"é日本🙂\""},
      {"\xc2\x85\xc2\xa0", R"("\u{85}\u{a0}")"}, // C1 control, no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8\xe3\x80\x80",
       R"("\u{200b}\u{2028}\u{3000}")"}, // format, separators
      {"\xee\x80\x80", R"("\u{e000}")"}, // private use
      {"\xcc\x81"
       "e\xcc\x81",
       R"("\u{301}e\u{301}")"},               // combining marks, first or not
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"}, // a format character beyond 16 bits
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""}, // ill-formed bytes as U+FFFD
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(WhiteSpace, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("a\xc2\xa0"
                              "b  c\t\xe3\x80\x80"),
            (Words{"a", "b", "c"}));
  EXPECT_EQ(split_white_space(" \xe2\x80\x83 "), Words{});
  EXPECT_EQ(split_white_space("x\xc2\xa1y"), Words{"x\xc2\xa1y"}); // U+00A1 is not white space
  EXPECT_EQ(trim_white_space("\xe2\x80\x89 a b\xc2\x85"), "a b");
}

} // namespace
} // namespace tarn::text
