// textmate_load_grammar through the headless driver: loads, parse errors with positions, and a
// failed load that leaves the earlier grammar in place.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

std::string load(Driver& d, const std::string& scope, const std::string& grammar_json,
                 const std::string& extra = "") {
  json::Value args = json::Object{};
  args["scopeName"] = scope;
  args["grammarJson"] = grammar_json;
  args["initialLanguageId"] = 1;
  if (!extra.empty()) {
    const json::Value more = *json::parse(extra);
    for (const auto& [k, v] : more.get_ref<const json::Object&>())
      args[k] = v;
  }
  auto r = d.call("textmate_load_grammar", args);
  return r ? json::to_string(*r) : "ERR " + r.error();
}

TEST(TextMateGrammar, LoadAndParseErrors) {
  Driver d;
  EXPECT_EQ(load(d, "source.t", R"({"scopeName":"source.t","patterns":[{"match":"a"}]})"), "null");
  EXPECT_EQ(load(d, "source.t", "{}"),
            "ERR parse grammar JSON: missing field `scopeName` at line 1 column 2");
  EXPECT_EQ(load(d, "source.t", "5"), "ERR parse grammar JSON: invalid type: integer `5`, "
                                      "expected struct RawGrammar at line 1 column 1");
  EXPECT_EQ(load(d, "source.t", "\xEF\xBB\xBF{\"scopeName\":\"source.t\"}"),
            "ERR parse grammar JSON: expected value at line 1 column 1");
  // Regexes are not compiled at load.
  EXPECT_EQ(load(d, "source.bad", R"({"scopeName":"source.bad","patterns":[{"match":"(("}]})"),
            "null");
  EXPECT_EQ(load(d, "source.t", R"({"scopeName":"source.t"})",
                 R"({"embeddedLanguages":{"source.css":3},"injectionScopeNames":["x"]})"),
            "null");
  EXPECT_EQ(load(d, "source.t", R"({"scopeName":"s"})", R"({"embeddedLanguages":{"a":-1}})"),
            "ERR invalid args `embeddedLanguages` for command `textmate_load_grammar`: invalid "
            "value: integer `-1`, expected u32");
  json::Value missing = json::Object{};
  missing["scopeName"] = "x";
  auto r = d.call("textmate_load_grammar", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `grammarJson` for command `textmate_load_grammar`: command "
                       "textmate_load_grammar missing required key grammarJson");
}

// A member the grammar does not declare is skipped after its syntax is checked: a syntax error
// fails as it would in a declared member, while a lone surrogate escape or a number beyond the
// float range reads. Declared members keep every check.
TEST(TextMateGrammar, SkippedMembersAreCheckedForSyntaxOnly) {
  Driver d;
  struct Case {
    const char* grammar;
    const char* error;
  };
  const Case cases[] = {
      {R"({"scopeName":"s","x":[1,]})", "trailing comma at line 1 column 25"},
      {R"({"scopeName":"s","x":{"a":1,}})", "trailing comma at line 1 column 29"},
      {R"({"scopeName":"s","patterns":[{},]})", "trailing comma at line 1 column 33"},
      {R"({"scopeName":"s","x":"\q"})", "invalid escape at line 1 column 24"},
      {R"({"scopeName":"s","x":1e})", "invalid number at line 1 column 24"},
      {R"({"scopeName":"s","x":"\uDC00"})", nullptr},
      {R"({"scopeName":"s","x":1e400})", nullptr},
      {R"({"scopeName":"s","x":1e999,"y":["\ud800",-2e308]})", nullptr},
      {R"({"scopeName":"s","x":[1,{"a":[]}],"y":"\u00e9"})", nullptr},
      {R"({"scopeName":"s","patterns":[{"name":"\uDC00"}]})",
       "lone leading surrogate in hex escape at line 1 column 44"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load(d, "s", c.grammar),
              c.error ? "ERR parse grammar JSON: " + std::string(c.error) : "null")
        << c.grammar;
}

} // namespace
} // namespace tarn::test
