// The theme commands through the headless driver: the list, lookups by id and the payloads of
// the built-in themes (colour tables compared as maps; their member order is not defined).
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Compares what the theme commands answer with known facts about the four built-in themes: the
// exact list, the number of rules and colours, and a few sample entries. Small answers are checked
// as JSON text through a helper that also flattens errors, while the large payloads are probed by
// key and index. Lookups by id are held against the dedicated commands, so both ways to a theme
// must agree.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

Value id_arg(const std::string& id) {
  Value v = Value::object();
  v["id"] = id;
  return v;
}

// Counts rules whose font style is exactly "italic". Each comparison yields 0 or 1, so a null
// style or a combined one such as "italic bold" adds nothing.
std::size_t italic_rules(const Value& payload) {
  std::size_t n = 0;
  for (const auto& rule : payload["token_colors"])
    n += rule["settings"]["font_style"] == "italic";
  return n;
}

TEST(ThemeCommands, ListAndErrors) {
  Driver d;
  EXPECT_EQ(
      out(d.call("theme_list")),
      R"([{"id":"default-dark-modern","label":"Default Dark Modern","ui_theme":"vs-dark"},)"
      R"({"id":"default-high-contrast","label":"Default High Contrast","ui_theme":"hc-black"},)"
      R"({"id":"default-high-contrast-light","label":"Default High Contrast Light",)"
      R"("ui_theme":"hc-light"},)"
      R"({"id":"default-light-modern","label":"Default Light Modern","ui_theme":"vs"}])");
  // Lookup is case-sensitive, and the error repeats the id as it was given.
  EXPECT_EQ(out(d.call("theme_get", id_arg("Default-Dark-Modern"))),
            "err:theme not found: Default-Dark-Modern");
  // An empty id is a valid string, so it gets as far as the lookup; a missing or numeric one is
  // refused earlier, while the arguments are read.
  EXPECT_EQ(out(d.call("theme_get", id_arg(""))), "err:theme not found: ");
  EXPECT_EQ(out(d.call("theme_get")),
            "err:invalid args `id` for command `theme_get`: command theme_get missing required "
            "key id");
  Value bad = Value::object();
  bad["id"] = 7;
  EXPECT_EQ(out(d.call("theme_get", bad)),
            "err:invalid args `id` for command `theme_get`: invalid type: integer `7`, expected a "
            "string");
}

TEST(ThemeCommands, DefaultDark) {
  Driver d;
  auto p = d.call("theme_get_default_dark");
  ASSERT_TRUE(p) << p.error();
  // Exactly two members are expected, workbench_colors and token_colors.
  ASSERT_EQ(p->size(), 2u);
  const Value& colors = (*p)["workbench_colors"];
  EXPECT_EQ(colors.size(), 174u);
  EXPECT_EQ(colors["editorBackground"], "#1f1f1f");
  EXPECT_EQ(colors["editorGroupBorder"], "#ffffff17");
  EXPECT_EQ(colors["buttonSecondaryBackground"], "#00000000");
  // A key the theme does not set is left out of the table instead of being listed with an empty
  // value.
  EXPECT_FALSE(colors.contains("editorCursorBackground"));
  for (const auto& [key, value] : colors.items()) {
    const std::string text = value.get<std::string>();
    // Seven characters are "#" and six digits; nine add two digits for alpha, as in #ffffff17.
    EXPECT_TRUE(text.size() == 7 || text.size() == 9) << key;
    EXPECT_EQ(text.find_first_not_of("#0123456789abcdef"), std::string::npos) << key;
  }
  const Value& rules = (*p)["token_colors"];
  ASSERT_EQ(rules.size(), 121u);
  // Rules are checked by index, so their order matters. A single scope still comes as an array.
  EXPECT_EQ(json::to_string(rules[0]),
            R"({"scope":["comment"],"settings":{"font_style":"italic","foreground":"#6a9955"}})");
  // A rule without a font style carries an explicit null; the member is not dropped.
  EXPECT_EQ(json::to_string(rules[5]),
            R"({"scope":["string"],"settings":{"font_style":null,"foreground":"#ce9178"}})");
  // Index 120 is the last of the 121 rules, so this catches a table cut short or reordered at its
  // end.
  EXPECT_EQ(rules[120]["settings"]["font_style"], "strikethrough");
  EXPECT_EQ(italic_rules(*p), 6u);
  // theme_get by id gives the same content.
  EXPECT_EQ(d.call("theme_get", id_arg("default-dark-modern")), p);
  // Spaces in place of the dashes find the same theme, although a change of case does not.
  EXPECT_EQ(d.call("theme_get", id_arg("default dark modern")), p);
}

TEST(ThemeCommands, OtherBuiltinThemes) {
  Driver d;
  struct Case {
    // Null for a theme that has no command of its own here; such a theme is fetched by id only.
    const char* command;
    const char* id;
    std::size_t rules, colors;
    const char* key;
    const char* color;
    const char* first_color;
  };
  // The two counts are token rules first, then workbench colours: the light theme has 105 rules
  // and 175 colours.
  const Case cases[] = {
      {"theme_get_default_light", "default-light-modern", 105, 175,
       "editorSelectionHighlightBackground", "#add6ff80", "#008000"},
      {nullptr, "default-high-contrast", 68, 16, "editorBackground", "#000000", "#7ca668"},
      {nullptr, "default-high-contrast-light", 66, 12, "statusBarItemRemoteBackground", "#ffffff",
       "#515151"},
  };
  for (const auto& c : cases) {
    auto p = d.call("theme_get", id_arg(c.id));
    ASSERT_TRUE(p) << c.id << ": " << p.error();
    if (c.command) {
      EXPECT_EQ(d.call(c.command), p) << c.command;
    }
    EXPECT_EQ((*p)["token_colors"].size(), c.rules) << c.id;
    EXPECT_EQ((*p)["workbench_colors"].size(), c.colors) << c.id;
    EXPECT_EQ((*p)["workbench_colors"][c.key], c.color) << c.id;
    EXPECT_EQ((*p)["token_colors"][0]["settings"]["foreground"], c.first_color) << c.id;
  }
  auto hcl = d.call("theme_get", id_arg("default-high-contrast-light"));
  ASSERT_TRUE(hcl);
  // A rule for several scopes keeps them together in one array and is not split into one rule per
  // scope.
  EXPECT_EQ(json::to_string((*hcl)["token_colors"][3]["scope"]),
            R"(["string","meta.embedded.assembly"])");
  EXPECT_EQ(italic_rules(*hcl), 4u);
}

} // namespace
} // namespace tarn::test
