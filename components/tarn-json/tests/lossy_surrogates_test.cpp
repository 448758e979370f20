// Peers' JSON: a lone surrogate escape reads as U+FFFD (as a WHATWG UTF-8 encoder writes what
// JSON.parse gives), so one odd string never loses the whole message; the system's own readers
// keep refusing it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"

namespace tarn::json {
namespace {

std::string lossy_string(std::string_view text) {
  auto v = parse(text, Surrogates::lossy);
  if (!v)
    return "error: " + v.error().message();
  return v->is_string() ? v->get<std::string>() : "not a string";
}

TEST(LossySurrogates, ReadAsReplacementCharacter) {
  // Expected bytes: Node's TextEncoder over JSON.parse of the same text.
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\ud800b")", "a\xEF\xBF\xBD"
                        "b"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD"
                            "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("x\udc00\ud800")", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\\")", "\xEF\xBF\xBD\\"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(lossy_string(text), want) << text;
}

TEST(LossySurrogates, OtherSyntaxErrorsStay) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800\q")", "invalid escape at line 1 column 9"},
      {R"("\ud800\u00zz")", "invalid escape at line 1 column 12"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {R"(["\ud800",])", "trailing comma at line 1 column 11"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text, Surrogates::lossy);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message(), want) << text;
  }
}

TEST(LossySurrogates, StrictReadersStillRefuse) {
  auto v = parse(R"({"title":"T\ud800x"})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "unexpected end of hex escape at line 1 column 18");
}

TEST(LossySurrogates, TypedRecordsAndKeysReadToo) {
  auto m =
      from_text<std::map<std::string, std::string>>(R"({"k\udc00":"a\ud800b"})", Surrogates::lossy);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->begin()->first, "k\xEF\xBF\xBD");
  EXPECT_EQ(m->begin()->second, "a\xEF\xBF\xBD"
                                "b");
}

} // namespace
} // namespace tarn::json
