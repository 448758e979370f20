// Every theme of the npm package tm-themes, converted to theme rules, builds: the colour list
// starts with the defaults, holds unique upper-case texts in sorted-rule order, and given back as
// the colour map rebuilds the same theme.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"
#include "tarn/textmate/theme/theme.hpp"

namespace tarn::textmate {
namespace {

namespace fs = std::filesystem;

// Turns each tokenColors entry into one payload, even when it has neither scope nor settings, so
// the payloads keep the number and order of the entries. A theme without tokenColors gives an
// empty list.
std::vector<ThemeSettingPayload> settings_of(const json::Value& theme) {
  std::vector<ThemeSettingPayload> out;
  if (!theme.contains("tokenColors"))
    return out;
  for (const auto& tc : theme["tokenColors"]) {
    ThemeSettingPayload p;
    if (tc.contains("scope")) {
      const auto& s = tc["scope"];
      if (s.is_string())
        p.scope = s.get<std::string>();
      else if (s.is_array()) {
        // Elements that are not strings are dropped, and a list left empty is still set as the
        // scope, which differs from an entry with no scope at all.
        std::vector<std::string> list;
        for (const auto& e : s)
          if (e.is_string())
            list.push_back(e.get<std::string>());
        p.scope = list;
      }
    }
    if (tc.contains("settings") && tc["settings"].is_object()) {
      const auto& st = tc["settings"];
      // A missing key and a value that is not a string both come back as unset. An empty string
      // counts as set, so an empty fontStyle is passed on and not lost.
      auto str = [&](const char* k) -> std::optional<std::string> {
        if (st.contains(k) && st[k].is_string())
          return st[k].get<std::string>();
        return std::nullopt;
      };
      p.settings.foreground = str("foreground");
      p.settings.background = str("background");
      p.settings.font_style = str("fontStyle");
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Changes ASCII letters only and ignores the locale: "#1e1e2e" becomes "#1E1E2E", while digits and
// the hash sign stay.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return s;
}

TEST(RealThemes, EveryTmThemeInstalls) {
  const fs::path dir = fs::path(TARN_NODE_MODULES) / "tm-themes" / "themes";
  ASSERT_TRUE(fs::is_directory(dir)) << "run scripts/deps.sh to fetch " << dir;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    auto text = read_whole_file(entry.path());
    ASSERT_TRUE(text);
    auto value = json::parse(*text);
    ASSERT_TRUE(value);
    const auto settings = settings_of(*value);
    auto theme = TextMateTheme::from_raw(settings, std::nullopt);
    ASSERT_TRUE(theme) << theme.error().message();
    // A reference into the theme, which has to stay alive until the last comparison below.
    const auto& colors = (*theme)->color_map().colors();

    // Expected list: defaults (overridden by rules without scope), then rule colours in sorted
    // rule order, foreground before background, first occurrence only.
    auto rules = parse_theme(settings);
    // Sorts by scope, then rules without parent scopes first, then fewer parents before more, then
    // the parents by text, and last by position in the theme. The order decides which colour is
    // met first and so its place in the list.
    std::stable_sort(rules.begin(), rules.end(), [](const ThemeRule& a, const ThemeRule& b) {
      if (a.scope != b.scope)
        return a.scope < b.scope;
      if (a.parent_scopes.has_value() != b.parent_scopes.has_value())
        return !a.parent_scopes.has_value();
      if (a.parent_scopes && *a.parent_scopes != *b.parent_scopes) {
        if (a.parent_scopes->size() != b.parent_scopes->size())
          return a.parent_scopes->size() < b.parent_scopes->size();
        return *a.parent_scopes < *b.parent_scopes;
      }
      return a.index < b.index;
    });
    // Used when no rule without a scope sets the colour. Among several such rules the last in
    // sorted order wins, and foreground and background are settled separately.
    std::string def_fg = "#000000", def_bg = "#ffffff";
    for (const auto& r : rules)
      if (r.scope.empty()) {
        if (r.foreground)
          def_fg = *r.foreground;
        if (r.background)
          def_bg = *r.background;
      }
    // One entry stands ahead of the colours, so the default foreground lands at index 1 and the
    // default background at 2, unless both are the same colour and share one entry.
    std::vector<std::string> want = {""};
    // Compares in upper case, so "#fff" and "#FFF" share an entry. Short forms are not expanded,
    // so "#fff" and "#ffffff" stay two.
    auto add = [&](const std::optional<std::string>& c) {
      if (c && std::find(want.begin(), want.end(), upper(*c)) == want.end())
        want.push_back(upper(*c));
    };
    add(def_fg);
    add(def_bg);
    // Rules without a scope are left out here: they have already had their say in the defaults,
    // and a colour that a later one overrode must not appear on their account.
    for (const auto& r : rules)
      if (!r.scope.empty()) {
        add(r.foreground);
        add(r.background);
      }
    EXPECT_EQ(colors, want);
    // Checks the list by itself, without relying on the expected list built above.
    std::set<std::string> unique(colors.begin(), colors.end());
    EXPECT_EQ(unique.size(), colors.size());
    for (const auto& c : colors)
      EXPECT_EQ(c, upper(c));

    // Builds the theme again with its own finished list as the given map. The defaults are
    // compared as well, since equal lists alone would not show that they were resolved alike.
    auto again = TextMateTheme::from_raw(settings, colors);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->color_map().colors(), colors);
    EXPECT_EQ((*again)->defaults(), (*theme)->defaults());
    ++count;
  }
  // Without the exact count, a directory holding no themes would pass with nothing checked.
  EXPECT_EQ(count, 65u);
}

} // namespace
} // namespace tarn::textmate
