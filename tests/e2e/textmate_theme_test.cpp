// textmate_update_theme through the headless driver: colour lists, closed colour maps, rule
// reading and its rejection texts.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

// Checks how a theme given as JSON turns into a numbered colour list, and what text comes back
// when it is refused. Each case parses its arguments, sends them through a driver and compares the
// whole answer as one string. One driver serves a whole test, so a later case also shows that
// colours of earlier themes do not linger in the list.
json::Value j(std::string_view text) {
  return *json::parse(text);
}

std::string answer(Driver& d, std::string_view args) {
  // The "ERR " prefix keeps a refusal apart from a colour list, so one string comparison covers
  // both outcomes.
  auto r = d.call("textmate_update_theme", j(args));
  return r ? json::to_string(*r) : "ERR " + r.error();
}

TEST(TextMateTheme, ColourListsAndClosedMaps) {
  Driver d;
  // Even without rules the list holds three entries, so the first colour a rule adds gets index 3.
  EXPECT_EQ(answer(d, R"({"settings":[]})"), R"(["","#000000","#FFFFFF"])");
  EXPECT_EQ(answer(d, R"({"settings":[{"scope":"string","settings":{"foreground":"#ff0000"}}]})"),
            R"(["","#000000","#FFFFFF","#FF0000"])");
  // A given colorMap is closed: a colour it lacks is an error instead of a new entry. The message
  // shows the upper-cased form, #AABBCC for #aabbcc.
  EXPECT_EQ(answer(d, R"({"settings":[{"scope":"s","settings":{"foreground":"#aabbcc"}}],
                         "colorMap":["","#000000","#FFFFFF"]})"),
            "ERR Missing color in color map - #AABBCC");
  // The list given back rebuilds the theme; the failed call left the earlier theme installed.
  EXPECT_EQ(answer(d, R"({"settings":[{"scope":"string","settings":{"foreground":"#ff0000"}}],
                         "colorMap":["","#000000","#FFFFFF","#FF0000"],"extra":1})"),
            R"(["","#000000","#FFFFFF","#FF0000"])");
  // Without a colorMap the list is open again and starts afresh: #AABBCC takes index 3, where
  // #FF0000 stood before.
  EXPECT_EQ(answer(d, R"({"settings":[{"scope":"s","settings":{"foreground":"#aabbcc"}}]})"),
            R"(["","#000000","#FFFFFF","#AABBCC"])");
  // An empty colorMap still counts as closed, so the default #000000 is missing although there are
  // no rules.
  EXPECT_EQ(answer(d, R"({"settings":[],"colorMap":[]})"),
            "ERR Missing color in color map - #000000");
}

TEST(TextMateTheme, RuleReading) {
  Driver d;
  const std::string bad = "ERR invalid args `settings` for command `textmate_update_theme`: ";
  // Pairs of arguments and full answer. Among the accepted forms, a numeric scope acts as no
  // scope, so its foreground replaces the default #000000 at index 1, and #abc is upper-cased but
  // not widened to six digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"settings":[{"scope":"c","settings":null}]})",
       bad + "invalid type: null, expected struct ThemeInnerPayload"},
      {R"({"settings":{}})", bad + "invalid type: map, expected a sequence"},
      {R"({"settings":[5]})",
       bad + "invalid type: integer `5`, expected struct ThemeSettingPayload"},
      {R"({"settings":[["a","b",{},1]]})",
       bad + "invalid length 4, expected fewer elements in array"},
      {R"({"settings":[{"name":5}]})", bad + "invalid type: integer `5`, expected a string"},
      {R"({"settings":[{"settings":{"fontSize":"14"}}]})",
       bad + "invalid type: string \"14\", expected f64"},
      {R"({"settings":[{"settings":{"foreground":1}}]})",
       bad + "invalid type: integer `1`, expected a string"},
      {R"({"settings":[{"settings":[null,null,null,null,null,null,null]}]})",
       bad + "invalid length 7, expected fewer elements in array"},
      {R"({})", bad + "command textmate_update_theme missing required key settings"},
      {R"({"settings":[],"colorMap":"x"})",
       "ERR invalid args `colorMap` for command `textmate_update_theme`: invalid type: string "
       "\"x\", expected a sequence"},
      // Accepted forms: the array form, numbers for font sizes, unknown keys, odd scopes.
      {R"({"settings":[["Comment","comment",{"foreground":"#6A9955"}]]})",
       R"(["","#000000","#FFFFFF","#6A9955"])"},
      {R"({"settings":[{"scope":"c","comment":[1],"settings":{"fontSize":14,"lineHeight":14.5,
          "fontFamily":null,"foreground":"#abc"}}]})",
       R"(["","#000000","#FFFFFF","#ABC"])"},
      {R"({"settings":[{"scope":5,"settings":{"foreground":"#111111"}}]})",
       R"(["","#111111","#FFFFFF"])"},
      {R"({"settings":[{"scope":["a",3,"b"],"settings":["bold","#222222"]}]})",
       R"(["","#000000","#FFFFFF","#222222"])"},
      {R"({"settings":[{"scope":"c"}]})", R"(["","#000000","#FFFFFF"])"},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(answer(d, args), want) << args;
}

} // namespace
} // namespace tarn::test
