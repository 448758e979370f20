/*
 * Checks two lookups that work on the text of an object: member_text gives a member's value as
 * written, repeated_key gives the first key to occur a second time. Both compare keys after
 * unescaping and give nullopt for malformed text or a top level that is not an object.
 */
#include <gtest/gtest.h>

#include "tarn/json/object_text.hpp"
#include "tarn/json/read.hpp"

namespace tarn::json {
namespace {

TEST(MemberText, FindsTheWrittenTextOfTheLastMember) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"cmd":"x","args":{"a":1,"a":2}})", "args", R"({"a":1,"a":2})"},
      {R"( { "args" : [1, {"b":"}"}] , "z":0 } )", "args", R"([1, {"b":"}"}])"},
      {R"({"args":1,"args":"two"})", "args", R"("two")"},
      {R"({"a\u0072gs":true})", "args", "true"}, // keys compare unescaped
      {R"({"cmd":"x"})", "args", std::nullopt},
      {R"({"args":1)", "args", std::nullopt},    // not well-formed
      {R"({"args":1} x)", "args", std::nullopt}, // trailing text
      {R"([{"args":1}])", "args", std::nullopt}, // not an object
      {"", "args", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(member_text(c.text, c.key), c.want) << c.text;
}

TEST(RepeatedKey, FirstKeyWrittenTwice) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // In the second row b is the answer although a was written first, because b's second occurrence
  // comes earlier.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":3})", std::nullopt}, // nested objects are their own
      {R"({"a":1,"b":2,"b":3,"a":4})", "b"},
      {R"({"kind":"agent","k\u0069nd":"x"})", "kind"},
      {R"({})", std::nullopt},
      {R"({"a":1,"a":2)", std::nullopt}, // not well-formed
      {R"([1,1])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repeated_key(c.text), c.want) << c.text;
}

} // namespace
} // namespace tarn::json
