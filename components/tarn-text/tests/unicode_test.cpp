// Splitting and trimming at White_Space characters.
#include <gtest/gtest.h>

#include "tarn/text/unicode.hpp"

namespace tarn::text {
namespace {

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
