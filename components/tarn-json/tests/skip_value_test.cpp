// Skipping a value (an undeclared member) checks its syntax only: a syntax error fails as reading
// fails, with the same cause at the same place; what only reading refuses reads.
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
      "1e-999",
      "1e-99999999999",
      // strings and keys
      "\"a\x01\"",
      R"("\q")",
      R"("\u12G4")",
      R"("\uD800\u12G4")",
      R"("\uD800\u12)",
      R"("\uD800)",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xff\x01\"",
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

// What reading refuses beyond the syntax reads when skipped: any "\u" with four hexadecimal
// digits, whatever it forms, and numbers beyond the float range.
TEST(SkipValue, ReadsWhatOnlyReadingRefuses) {
  struct Case {
    std::string text;
    std::string parse_error;
  };
  const Case cases[] = {
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"2e308", "number out of range at line 1 column 5"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDBFF\uDBFF\uDFFF")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"\uDC00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"([1e400,{"k":["\udfff",-2e308]}])", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.parse_error) << c.text;
    EXPECT_EQ(skipped(c.text), "ok") << c.text;
  }
  // A syntax error after such an escape or number still fails where reading's would stand.
  EXPECT_EQ(skipped(R"(["\uD800",1e999,])"), "trailing comma at line 1 column 17");
  EXPECT_EQ(skipped(R"("\uD800\q")"), "invalid escape at line 1 column 9");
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
