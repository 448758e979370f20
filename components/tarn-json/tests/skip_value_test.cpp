// Skipping a value (an undeclared member) fails as reading it does: same cause, same place.
#include <gtest/gtest.h>

#include "tarn/json/read.hpp"
#include "tarn/json/text_reader.hpp"

namespace tarn::json {
namespace {

std::string skipped(std::string_view text) {
  TextReader r(text);
  auto ok = r.skip_value();
  if (ok)
    ok = r.end();
  return ok ? std::string("ok") : ok.error().message();
}

std::string parsed(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("ok") : v.error().message();
}

TEST(SkipValue, FailsWhereReadingFails) {
  const std::string cases[] = {
      // well-formed
      R"([1,{"a":[true,false,null]},"x",-2.5e3])",
      R"( { "a" : [ ] , "b" : { } } )",
      R"("\ud83d\ude00 \u00e9")",
      // containers
      "[1,]",
      "[1 , ]",
      R"({"a":1,})",
      R"({"a":{"b":[1,2,],"c":1}})",
      R"({"a":1,,})",
      R"({"a":1 "b":2})",
      R"({"a" 1})",
      R"({1:2})",
      "[,1]",
      "[1,,2]",
      "[1 2]",
      "[}",
      "{]",
      "[",
      "[1,",
      "{",
      R"({"a")",
      R"({"a":)",
      R"({"a":1,)",
      R"({"a":1)",
      // numbers
      "-",
      "-x",
      "01",
      "1.",
      "1.x",
      "1e",
      "1e+",
      "1ex",
      "1e999",
      "-1e999",
      "1e-999",
      "1" + std::string(400, '0'),
      // strings and keys
      "\"a\x01\"",
      R"("\q")",
      R"("\u12G4")",
      R"("\uD800")",
      R"("\uDC00")",
      R"("\uD800\u0041")",
      R"("\uD800x")",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xff\x01\"",
      R"({"\uDC00":1})",
      "{\"\xed\xa0\x80\":1}",
      R"("abc)",
      // literals
      "tru",
      "nul",
      "x",
  };
  for (const auto& text : cases)
    EXPECT_EQ(skipped(text), parsed(text)) << text;
}

// Only the nesting limit is not applied to a skipped value.
TEST(SkipValue, HasNoNestingLimit) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(skipped(deep), "ok");
  EXPECT_EQ(parsed(deep), "recursion limit exceeded at line 1 column 128");
  const std::string deep_bad = std::string(200, '[') + "1," + std::string(200, ']');
  EXPECT_EQ(skipped(deep_bad), "trailing comma at line 1 column 203");
}

} // namespace
} // namespace tarn::json
