// Workbench colours: the key table, both decoding forms with their exact causes, and the writer.
#include <gtest/gtest.h>

#include <set>

#include "tarn/json/read.hpp"
#include "tarn/theme/workbench_colors.hpp"

namespace tarn::theme {
namespace {

// Decodes JSON texts with WorkbenchColors::from_json_value and checks single entries, the number
// of entries set or the exact error text. A key's position in kWorkbenchColorKeys is also its
// index for at() and in the array form, so a change in the table's order shows up across these
// tests. The parse helper unwraps its result at once, so the texts given to it must be valid JSON;
// only decoding errors are under test.
json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

// The "err:" prefix keeps an error text apart from the "ok" of a success.
std::string decode(std::string_view text) {
  auto r = WorkbenchColors::from_json_value(parse(text));
  return r ? "ok" : "err:" + r.error();
}

TEST(WorkbenchKeys, Table) {
  std::set<std::string_view> unique(kWorkbenchColorKeys.begin(), kWorkbenchColorKeys.end());
  EXPECT_EQ(unique.size(), 289u);
  for (std::size_t i = 0; i < kWorkbenchColorKeys.size(); ++i) {
    const auto k = kWorkbenchColorKeys[i];
    // Both bounds are met: "tabBorder" has 9 characters and
    // "gitDecorationSubmoduleResourceForeground" has 40.
    EXPECT_GE(k.size(), 9u) << k;
    EXPECT_LE(k.size(), 40u) << k;
    EXPECT_EQ(WorkbenchColors::field_for_key(k), i);
  }
  // The loop above would pass for any order of the table. These fixed positions catch an inserted
  // or moved key, which would shift the meaning of colours given by position.
  const std::pair<std::string_view, std::size_t> positions[] = {
      {"editorBackground", 0},
      {"editorForeground", 1},
      {"editorWidgetBackground", 38},
      {"editorGroupBorder", 54},
      {"sideBarBackground", 59},
      {"activityBarBackground", 66},
      {"statusBarBackground", 74},
      {"tabActiveBackground", 93},
      {"tabBorder", 97},
      {"panelBackground", 108},
      {"listHoverBackground", 118},
      {"treeTableColumnsBorder", 135},
      {"inputBackground", 136},
      {"buttonSecondaryBackground", 161},
      {"scrollBarShadow", 166},
      {"scrollbarSliderBackground", 167},
      {"focusBorder", 226},
      {"keybindingLabelBackground", 249},
      {"terminalForeground", 269},
      {"testingIconPassed", 276},
      {"gitDecorationSubmoduleResourceForeground", 288},
  };
  for (const auto& [key, pos] : positions)
    EXPECT_EQ(WorkbenchColors::field_for_key(key), pos) << key;
  // Lookup is exact, with no trimming, case folding or prefix match. "scrollbarShadow" misses
  // because the table spells it "scrollBarShadow", unlike "scrollbarSliderBackground".
  for (std::string_view k : {"EditorBackground", "editorbackground", "editorBackground ",
                             "editor.background", "scrollbarShadow", "", "editor"})
    EXPECT_EQ(WorkbenchColors::field_for_key(k), std::nullopt) << k;
}

TEST(WorkbenchColorsDecode, Object) {
  auto one = WorkbenchColors::from_json_value(parse(R"({"editorBackground":"#1e1e1e"})")).value();
  EXPECT_EQ(one.at(0), (Color{0x1e, 0x1e, 0x1e, 0xff}));
  EXPECT_EQ(one.count_set(), 1u);
  auto tab = WorkbenchColors::from_json_value(parse(R"({"tabBorder":"#ffffff80"})")).value();
  EXPECT_EQ(tab.at(97), (Color{255, 255, 255, 0x80}));
  // Unknown keys are dropped whatever they hold; null leaves the entry absent.
  auto skipped = WorkbenchColors::from_json_value(
                     parse(R"({"EditorBackground":5,"editor.background":"red","x":[1],)"
                           R"("editorBackground":null})"))
                     .value();
  EXPECT_EQ(skipped.count_set(), 0u);
  EXPECT_EQ(WorkbenchColors::from_json_value(parse("{}")).value().count_set(), 0u);
  // An empty array is the positional form with no entries, not an error.
  EXPECT_EQ(WorkbenchColors::from_json_value(parse("[]")).value().count_set(), 0u);

  // The length in a message counts the '#', so "#12345" is 6. The '#' itself is checked before the
  // length: "zz" is too short as well, yet the error names the missing '#'.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"editorBackground":5})", "err:invalid type: integer `5`, expected a string"},
      {R"({"editorBackground":true})", "err:invalid type: boolean `true`, expected a string"},
      {R"({"editorBackground":{}})", "err:invalid type: map, expected a string"},
      {R"({"editorBackground":"#12345"})",
       "err:hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got 6"},
      // Keys are visited in ascending byte order: "activityBarBackground" fails first.
      {R"({"editorBackground":5,"activityBarBackground":"#12"})",
       "err:hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got 3"},
      {"null", "err:invalid type: null, expected struct WorkbenchColors"},
      {"true", "err:invalid type: boolean `true`, expected struct WorkbenchColors"},
      {"1.5", "err:invalid type: floating point `1.5`, expected struct WorkbenchColors"},
      {R"("#ffffff")", "err:invalid type: string \"#ffffff\", expected struct WorkbenchColors"},
      {"[1]", "err:invalid type: integer `1`, expected a string"},
      {R"([null,"#ffffff","zz"])", "err:hex color must start with '#'"},
  };
  for (const auto& [text, want] : errors)
    EXPECT_EQ(decode(text), want) << text;
}

TEST(WorkbenchColorsDecode, ArrayByPosition) {
  // A null uses up its position, so the colour lands at index 1.
  auto two = WorkbenchColors::from_json_value(parse(R"([null,"#ffffff80"])")).value();
  EXPECT_FALSE(two.at(0));
  EXPECT_EQ(two.at(1), (Color{255, 255, 255, 0x80}));
  // Left without its closing bracket so that the checks below can append surplus elements.
  std::string full = "[";
  for (int i = 0; i < 289; ++i)
    full += std::string(i ? "," : "") + "\"#010203\"";
  auto all = WorkbenchColors::from_json_value(parse(full + "]")).value();
  EXPECT_EQ(all.count_set(), 289u);
  EXPECT_EQ(decode(full + ",null]"), "err:invalid length 290, expected fewer elements in array");
  // Surplus elements are counted but not decoded: 5 is no string, yet the error is the length, 289
  // + 2 = 291.
  EXPECT_EQ(decode(full + ",5,6]"), "err:invalid length 291, expected fewer elements in array");
}

TEST(WorkbenchColorsWrite, AllKeysWithNulls) {
  WorkbenchColors empty;
  const json::Value none = empty.write();
  // Without this count the loop below would pass on an empty object.
  ASSERT_EQ(none.size(), 289u);
  for (const auto& [k, v] : none.items())
    EXPECT_TRUE(v.is_null()) << k;
  auto c = WorkbenchColors::from_json_value(
               parse(R"({"editorBackground":"#ABCDEF","editorForeground":"#ffffffff",)"
                     R"("tabBorder":"#ffffff80"})"))
               .value();
  const json::Value w = c.write();
  ASSERT_EQ(w.size(), 289u);
  // Digits are written in lower case, and an alpha of ff is left out: "#ffffffff" comes back as
  // "#ffffff", while 80 is kept.
  EXPECT_EQ(w["editorBackground"], "#abcdef");
  EXPECT_EQ(w["editorForeground"], "#ffffff");
  EXPECT_EQ(w["tabBorder"], "#ffffff80");
  EXPECT_TRUE(w["editorCursorBackground"].is_null());
  // What is written reads back to the same record.
  EXPECT_EQ(WorkbenchColors::from_json_value(w).value(), c);
}

} // namespace
} // namespace tarn::theme
