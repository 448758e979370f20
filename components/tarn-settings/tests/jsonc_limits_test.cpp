// JSON with comments at the reader's limits: nesting depth and the byte-order mark.
#include <gtest/gtest.h>

#include <string>

#include "tarn/settings/jsonc.hpp"

namespace tarn::settings {
namespace {

TEST(JsoncLimits, NestingDepth) {
  EXPECT_TRUE(parse_jsonc(std::string(127, '[') + std::string(127, ']')).has_value());
  auto deep = parse_jsonc(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "failed to parse JSONC");
}

TEST(JsoncLimits, ByteOrderMarkIsNotWhiteSpace) {
  auto v = parse_jsonc("\xEF\xBB\xBF{}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "failed to parse JSONC");
}

} // namespace
} // namespace tarn::settings
