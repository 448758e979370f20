// The four built-in themes against the figures and samples their definitions state.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tarn/theme/builtin_themes.hpp"

namespace tarn::theme {
namespace {

using Scopes = std::vector<std::string>;

// The member order matters because the tests fill this with bare braces: {6, 4, 1, 2, 108} means 6
// italic, 4 bold, 1 underline, 2 strike and 108 unstyled. The five figures add up to the theme's
// rule count, here 121.
struct StyleCounts {
  int italic = 0, bold = 0, underline = 0, strike = 0, none = 0;
  bool operator==(const StyleCounts&) const = default;
};

// Each rule is matched on its whole font_style value, not bit by bit. A rule with two flags set
// therefore lands in the default case, where it fails the test and is left out of the counts.
StyleCounts count_styles(const ColorTheme& t) {
  StyleCounts c;
  for (const auto& r : t.token_colors) {
    switch (r.font_style) {
    case 0:
      ++c.none;
      break;
    case FONT_STYLE_ITALIC:
      ++c.italic;
      break;
    case FONT_STYLE_BOLD:
      ++c.bold;
      break;
    case FONT_STYLE_UNDERLINE:
      ++c.underline;
      break;
    case FONT_STYLE_STRIKETHROUGH:
      ++c.strike;
      break;
    default:
      ADD_FAILURE() << "combined style " << int(r.font_style);
    }
  }
  return c;
}

// 1-based numbers of the rules with more than one scope.
std::vector<int> multi_scope_rules(const ColorTheme& t) {
  // The result is one higher than the vector index, so a rule listed as 36 is token_colors[35] in
  // the tests.
  std::vector<int> out;
  for (std::size_t i = 0; i < t.token_colors.size(); ++i)
    if (t.token_colors[i].scope.size() > 1)
      out.push_back(static_cast<int>(i + 1));
  return out;
}

// Holds the rules every built-in theme must meet: no name or background, an opaque foreground,
// non-empty scopes, and no font style on a rule with several scopes.
void check_common(const ColorTheme& t) {
  for (const auto& r : t.token_colors) {
    EXPECT_FALSE(r.name);
    EXPECT_FALSE(r.background);
    // This has to be fatal because the next line dereferences the foreground. An ASSERT returns
    // from this helper alone, so the calling test carries on with its own checks.
    ASSERT_TRUE(r.foreground);
    EXPECT_EQ(r.foreground->alpha, 255);
    if (r.scope.size() > 1) {
      EXPECT_EQ(r.font_style, 0);
    }
    for (const auto& s : r.scope)
      EXPECT_FALSE(s.empty());
  }
}

// An unknown key makes value() throw, which fails the test. A misspelt key therefore can't pass
// for an unset colour in the EXPECT_FALSE checks.
std::optional<Color> colour(const ColorTheme& t, std::string_view key) {
  return t.workbench_colors.at(WorkbenchColors::field_for_key(key).value());
}

// For texts known to be good: value() throws if the text does not parse, so a typo in an expected
// colour can't compare equal to anything.
Color hex(std::string_view text) {
  return Color::from_hex(text).value();
}

// Compares whole rules, so a rule with the same scopes but another colour or style is not a match.
bool has_rule(const ColorTheme& t, const TokenColorRule& rule) {
  return std::find(t.token_colors.begin(), t.token_colors.end(), rule) != t.token_colors.end();
}

TEST(BuiltinThemes, DarkModern) {
  const ColorTheme t = default_dark_modern();
  EXPECT_EQ(t.name, "Default Dark Modern");
  EXPECT_EQ(t.ui_theme, UiTheme::Dark);
  // Fatal, because front(), back() and the fixed indices below need the full list to be there.
  ASSERT_EQ(t.token_colors.size(), 121u);
  check_common(t);
  EXPECT_EQ(t.token_colors.front().scope, Scopes{"comment"});
  EXPECT_EQ(t.token_colors.front().foreground, hex("#6A9955"));
  EXPECT_EQ(t.token_colors.front().font_style, FONT_STYLE_ITALIC);
  EXPECT_EQ(t.token_colors.back().scope, Scopes{"invalid.deprecated"});
  EXPECT_EQ(t.token_colors.back().foreground, hex("#DCDCAA"));
  EXPECT_EQ(t.token_colors.back().font_style, FONT_STYLE_STRIKETHROUGH);
  // Index 35 is rule 36 in the multi-scope list below, and index 14 further down is rule 15.
  EXPECT_EQ(t.token_colors[35].scope,
            (Scopes{"keyword.control", "keyword.control.flow", "keyword.control.loop",
                    "keyword.control.conditional", "keyword.control.import", "keyword.control.from",
                    "keyword.control.export", "keyword.other.using", "keyword.other.operator"}));
  EXPECT_EQ(t.token_colors[14].scope.size(), 7u);
  EXPECT_EQ(t.token_colors[14].scope.back(), "constant.other.color.rgb-value");
  EXPECT_EQ(multi_scope_rules(t), (std::vector<int>{14, 15, 23, 36, 53, 58, 65, 72, 77, 78, 83}));
  EXPECT_EQ(count_styles(t), (StyleCounts{6, 4, 1, 2, 108}));

  EXPECT_EQ(t.workbench_colors.count_set(), 174u);
  EXPECT_EQ(colour(t, "editorBackground"), (Color{0x1f, 0x1f, 0x1f, 255}));
  EXPECT_EQ(colour(t, "editorGroupBorder"), (Color{255, 255, 255, 0x17}));
  // A fully transparent colour is still a set one: it counts towards the 174 and differs from the
  // empty optional expected for editorCursorBackground.
  EXPECT_EQ(colour(t, "buttonSecondaryBackground"), (Color{0, 0, 0, 0}));
  EXPECT_FALSE(colour(t, "editorCursorBackground"));
  EXPECT_EQ(colour(t, "focusBorder"), colour(t, "menuSelectionBackground"));
  EXPECT_EQ(colour(t, "terminalTabActiveBorder"), hex("#0078D4"));
  // The nine-character form carries its own alpha, so this expects 0xcc (204) and not the 255 that
  // the six-digit form gives.
  EXPECT_EQ(colour(t, "breadcrumbForeground"), hex("#cccccccc"));
  // The colour table can also be had on its own, and both ways must give the same fields.
  EXPECT_EQ(default_dark_modern_colors(), t.workbench_colors);
}

TEST(BuiltinThemes, LightModern) {
  const ColorTheme t = default_light_modern();
  EXPECT_EQ(t.name, "Default Light Modern");
  EXPECT_EQ(t.ui_theme, UiTheme::Light);
  ASSERT_EQ(t.token_colors.size(), 105u);
  check_common(t);
  const auto& r = t.token_colors;
  EXPECT_EQ(r[0].scope, Scopes{"comment"});
  EXPECT_EQ(r[0].foreground, hex("#008000"));
  EXPECT_EQ(r[0].font_style, FONT_STYLE_ITALIC);
  // Rules 0 and 4 share a colour but not a style: the comment text is italic, its punctuation is
  // not.
  EXPECT_EQ(r[4].scope, Scopes{"punctuation.definition.comment"});
  EXPECT_EQ(r[4].foreground, hex("#008000"));
  EXPECT_EQ(r[4].font_style, 0);
  EXPECT_EQ(r.back().scope, Scopes{"invalid.deprecated"});
  EXPECT_EQ(r.back().foreground, hex("#795E26"));
  EXPECT_EQ(r.back().font_style, FONT_STYLE_STRIKETHROUGH);
  EXPECT_EQ(r[33].scope.size(), 8u);
  EXPECT_EQ(r[33].scope.front(), "keyword.control");
  EXPECT_EQ(r[33].scope.back(), "keyword.other.using");
  EXPECT_EQ(r[13].scope.size(), 6u);
  EXPECT_EQ(r[32].scope, Scopes{"keyword"});
  EXPECT_EQ(r[32].foreground, hex("#0000FF"));
  EXPECT_EQ(r[34].foreground, hex("#000000"));
  EXPECT_EQ(r[37].scope, Scopes{"keyword.operator.logical"});
  EXPECT_EQ(r[37].foreground, hex("#000000"));
  // Index 37 is left out because the logical operators are black, as checked just above, while its
  // neighbours are blue.
  for (int i : {35, 36, 38})
    EXPECT_EQ(r[i].foreground, hex("#0000FF")) << r[i].scope[0];
  // These rules are found by scope instead of by index. The comparison is with the whole scope
  // list, so a rule that has one of these scopes among others is not looked at.
  for (const auto& rule : r) {
    if (rule.scope == Scopes{"markup.underline"}) {
      EXPECT_EQ(rule.font_style, FONT_STYLE_UNDERLINE);
    }
    if (rule.scope == Scopes{"markup.strikethrough"}) {
      EXPECT_EQ(rule.font_style, FONT_STYLE_STRIKETHROUGH);
    }
    if (rule.scope == Scopes{"markup.heading"}) {
      EXPECT_EQ(rule.font_style, FONT_STYLE_BOLD);
      EXPECT_EQ(rule.foreground, hex("#0451A5"));
    }
  }
  EXPECT_EQ(multi_scope_rules(t), (std::vector<int>{13, 14, 22, 34, 46, 51, 59, 63, 66, 72}));
  EXPECT_EQ(count_styles(t), (StyleCounts{6, 3, 1, 2, 93}));

  EXPECT_EQ(t.workbench_colors.count_set(), 175u);
  int translucent = 0;
  // The && gives a bool, so each field adds 0 or 1. Unset fields add 0 and are never dereferenced,
  // which leaves 22 translucent colours among the 175 set.
  for (std::size_t i = 0; i < kWorkbenchColorCount; ++i)
    translucent += t.workbench_colors.at(i) && t.workbench_colors.at(i)->alpha != 255;
  EXPECT_EQ(translucent, 22);
  for (std::string_view key :
       {"editorSelectionForeground", "editorInactiveSelectionBackground", "terminalBackground"})
    EXPECT_FALSE(colour(t, key)) << key;
  // Both ends are included, so this covers thirteen neighbouring fields. The numbers are positions
  // in kWorkbenchColorKeys, so reordering or inserting keys before them changes which fields are
  // checked.
  for (std::size_t i = 276; i <= 288; ++i)
    EXPECT_FALSE(t.workbench_colors.at(i)) << kWorkbenchColorKeys[i];
  EXPECT_EQ(colour(t, "editorSelectionHighlightBackground")->alpha, 128);
  EXPECT_EQ(colour(t, "statusBarItemHoverBackground")->alpha, 17);
  EXPECT_EQ(colour(t, "editorSelectionBackground"), (Color{173, 214, 255, 255}));
  EXPECT_EQ(colour(t, "tabLastPinnedBorder"), hex("#D4D4D4"));
  EXPECT_EQ(colour(t, "terminalTabActiveBorder"), hex("#005FB8"));
  EXPECT_EQ(default_light_modern_colors(), t.workbench_colors);
}

TEST(BuiltinThemes, HighContrast) {
  const ColorTheme hc = default_high_contrast();
  const ColorTheme dark = default_dark_modern();
  EXPECT_EQ(hc.name, "Default High Contrast");
  EXPECT_EQ(hc.ui_theme, UiTheme::HighContrast);
  ASSERT_EQ(hc.token_colors.size(), 68u);
  check_common(hc);
  EXPECT_EQ(multi_scope_rules(hc), (std::vector<int>{11, 18, 26, 33, 36, 42, 44, 45}));
  EXPECT_EQ(count_styles(hc), (StyleCounts{4, 3, 1, 2, 58}));
  EXPECT_EQ(hc.token_colors.front().scope, Scopes{"comment"});
  EXPECT_EQ(hc.token_colors.front().foreground, hex("#7CA668"));
  EXPECT_EQ(hc.token_colors.front().font_style, FONT_STYLE_ITALIC);
  EXPECT_EQ(hc.token_colors.back().scope, Scopes{"markup.quote"});
  EXPECT_EQ(hc.token_colors.back().font_style, 0);
  EXPECT_EQ(hc.token_colors[25].scope.size(), 5u);
  EXPECT_EQ(hc.token_colors[25].scope.back(), "keyword.other.operator");

  // Rules shared with Default Dark Modern (equal scopes, colour and style), by number.
  std::vector<int> shared;
  // Numbers are collected from 1, to match the ranges listed below.
  for (std::size_t i = 0; i < hc.token_colors.size(); ++i)
    if (has_rule(dark, hc.token_colors[i]))
      shared.push_back(static_cast<int>(i + 1));
  std::vector<int> want;
  // Each pair is an inclusive range of rule numbers. Their lengths are 7, 5, 8, 15, 1, 11, 4 and
  // 1, which gives the 52 checked below and leaves 16 of the 68 rules that differ from the dark
  // theme.
  for (auto [a, b] :
       {std::pair{4, 10}, {12, 16}, {18, 25}, {27, 41}, {43, 43}, {46, 56}, {59, 62}, {67, 67}})
    for (int n = a; n <= b; ++n)
      want.push_back(n);
  EXPECT_EQ(shared, want);
  EXPECT_EQ(want.size(), 52u);
  // These are rule numbers, hence the n - 1. All four are missing from the shared ranges above.
  for (int n : {1, 2, 3, 68})
    EXPECT_EQ(hc.token_colors[n - 1].foreground, hex("#7CA668")) << n;
  EXPECT_EQ(hc.token_colors[16].foreground, hex("#B46695"));
  for (int n : {57, 58, 63, 64, 65, 66})
    EXPECT_EQ(hc.token_colors[n - 1].foreground, hex("#FFFFFF")) << n;
  // Counts dark rules whose exact scope list occurs nowhere in the high contrast theme, whatever
  // the colour or style. With 58 of 121 absent, 63 dark rules have a scope list that is found here
  // too.
  int dark_without_scope_here = 0;
  for (const auto& d : dark.token_colors)
    dark_without_scope_here += std::none_of(hc.token_colors.begin(), hc.token_colors.end(),
                                            [&](const auto& h) { return h.scope == d.scope; });
  EXPECT_EQ(dark_without_scope_here, 58);

  EXPECT_EQ(hc.workbench_colors.count_set(), 16u);
  EXPECT_EQ(colour(hc, "editorBackground"), (Color{0, 0, 0, 255}));
  EXPECT_EQ(colour(hc, "editorWhitespaceForeground"), hex("#7C7C7C"));
  EXPECT_FALSE(colour(hc, "editorLineHighlightBackground"));
}

TEST(BuiltinThemes, HighContrastLight) {
  const ColorTheme hcl = default_high_contrast_light();
  const ColorTheme hc = default_high_contrast();
  const ColorTheme light = default_light_modern();
  EXPECT_EQ(hcl.name, "Default High Contrast Light");
  EXPECT_EQ(hcl.ui_theme, UiTheme::HighContrastLight);
  ASSERT_EQ(hcl.token_colors.size(), 66u);
  check_common(hcl);
  EXPECT_EQ(multi_scope_rules(hcl), (std::vector<int>{4, 11, 17, 25, 32, 35, 42, 43}));
  EXPECT_EQ(count_styles(hcl), (StyleCounts{4, 3, 1, 2, 56}));
  EXPECT_EQ(hcl.token_colors.front().foreground, hex("#515151"));
  EXPECT_EQ(hcl.token_colors.back().scope, Scopes{"markup.quote"});
  EXPECT_EQ(hcl.token_colors.back().foreground, hex("#515151"));

  // The scope lists follow Default High Contrast with exactly five differences.
  std::vector<Scopes> expected;
  for (const auto& r : hc.token_colors)
    expected.push_back(r.scope);
  // The three edits by index must come before the two whole-list erasures, which shift later
  // entries down. Here std::erase on expected[n] removes one string from a single scope list.
  expected[3].push_back("meta.embedded.assembly");
  std::erase(expected[10], "constant.other.color.rgb-value");
  std::erase(expected[25], "keyword.other.operator");
  // Given a Scopes value, std::erase drops entire lists equal to it, taking the 68 entries to 66.
  // The multi-scope numbers show the shift: old rule 18 becomes 17 after the first removal, and
  // old rule 44 becomes 42 after both.
  std::erase(expected, Scopes{"constant.regexp"});
  std::erase(expected, Scopes{"entity.name.tag.css", "entity.name.tag.less"});
  std::vector<Scopes> got;
  for (const auto& r : hcl.token_colors)
    got.push_back(r.scope);
  EXPECT_EQ(got, expected);
  // This list sat at index 25 in the other high contrast theme and had five scopes. One was
  // erased, and the removal of an earlier rule moved it down to 24.
  EXPECT_EQ(got[24], (Scopes{"keyword.control", "keyword.control.flow", "keyword.control.import",
                             "keyword.other.using"}));

  std::vector<int> shared;
  for (std::size_t i = 0; i < hcl.token_colors.size(); ++i)
    if (has_rule(light, hcl.token_colors[i]))
      shared.push_back(static_cast<int>(i + 1));
  // Rule 17 ("variable", "meta.definition.variable.name", "support.variable", #001080) equals
  // rule 22 of Light Modern as well, though the prose list of shared rules leaves it out.
  EXPECT_EQ(shared, (std::vector<int>{8, 17, 18, 19, 20, 21, 22, 26, 55, 60, 63, 64}));

  EXPECT_EQ(hcl.workbench_colors.count_set(), 12u);
  EXPECT_EQ(colour(hcl, "editorBackground"), (Color{255, 255, 255, 255}));
  std::vector<std::string_view> both;
  // Walks the fields in key order, so the names in both come out in that order too. With 16 and 12
  // colours set and 10 in common, six are set in the dark variant alone and two in the light one
  // alone.
  for (std::size_t i = 0; i < kWorkbenchColorCount; ++i) {
    if (hc.workbench_colors.at(i) && hcl.workbench_colors.at(i))
      both.push_back(kWorkbenchColorKeys[i]);
    // Unset fields are skipped, and each colour that is set must be opaque.
    if (hc.workbench_colors.at(i)) {
      EXPECT_EQ(hc.workbench_colors.at(i)->alpha, 255);
    }
    if (hcl.workbench_colors.at(i)) {
      EXPECT_EQ(hcl.workbench_colors.at(i)->alpha, 255);
    }
  }
  EXPECT_EQ(both, (std::vector<std::string_view>{
                      "editorBackground", "editorForeground", "focusBorder", "foreground",
                      "errorForeground", "iconForeground", "contrastBorder", "contrastActiveBorder",
                      "textLinkForeground", "textLinkActiveForeground"}));
  EXPECT_TRUE(colour(hc, "sideBarTitleForeground"));
  EXPECT_FALSE(colour(hcl, "sideBarTitleForeground"));
  EXPECT_FALSE(colour(hc, "statusBarItemRemoteBackground"));
  EXPECT_EQ(colour(hcl, "statusBarItemRemoteBackground"), hex("#FFFFFF"));
  EXPECT_EQ(colour(hcl, "statusBarItemRemoteForeground"), hex("#000000"));
  // Both contrast borders are set in the two high contrast themes, as the list above shows, and
  // must stay unset in the modern ones.
  for (const ColorTheme& modern : {default_dark_modern(), light})
    for (std::string_view key : {"contrastBorder", "contrastActiveBorder"})
      EXPECT_FALSE(colour(modern, key)) << modern.name << " " << key;
}

// Guards against themes that share storage between calls: edits to one result must reach neither
// an earlier result nor a later call.
TEST(BuiltinThemes, FreshValuesEachCall) {
  ColorTheme a = default_dark_modern();
  const ColorTheme b = default_dark_modern();
  EXPECT_EQ(a, b);
  a.token_colors[0].scope[0] = "changed";
  // Passing nullopt clears the field. Together with the scope edit this changes both halves of the
  // theme, the rules and the colours.
  a.workbench_colors.set(0, std::nullopt);
  EXPECT_EQ(b.token_colors[0].scope[0], "comment");
  EXPECT_EQ(default_dark_modern(), b);
  EXPECT_EQ(default_light_modern(), default_light_modern());
  EXPECT_EQ(default_high_contrast(), default_high_contrast());
  EXPECT_EQ(default_high_contrast_light(), default_high_contrast_light());
}

TEST(BuiltinThemes, TokenRule) {
  const std::string_view scopes[] = {"a", "b"};
  const TokenColorRule r = token_rule(scopes, "#ABCDEF");
  EXPECT_EQ(r.scope, (Scopes{"a", "b"}));
  EXPECT_EQ(r.foreground, (Color{0xab, 0xcd, 0xef, 255}));
  EXPECT_EQ(r.font_style, 0);
  EXPECT_FALSE(r.name || r.background);
  // A colour text that does not parse leaves the foreground empty and raises no error. For the
  // built-in themes, the foreground assertion in check_common is what catches such a typo.
  EXPECT_FALSE(token_rule(scopes, "#12").foreground);
}

} // namespace
} // namespace tarn::theme
