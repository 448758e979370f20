// The registry, the id lookup, the theme list and the payload; user theme files from the
// tm-themes package and broken files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarn/theme/builtin_themes.hpp"
#include "tarn/theme/registry.hpp"

namespace tarn::theme {
namespace {

namespace fs = std::filesystem;

fs::path tm_themes_dir() {
  // Lexically: the data folder itself need not exist.
  return (fs::path(TARN_TEST_DATA_DIR) / "../../../../third_party/node_modules/tm-themes/themes")
      .lexically_normal();
}

// Owns a fresh directory and deletes it with its contents on destruction, so it must outlive every
// load from the files it writes.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "tarn-theme-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, std::string_view content) const {
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

TEST(ThemeRegistry, NewRegistry) {
  ThemeRegistry r;
  ASSERT_EQ(r.builtin_themes().size(), 4u);
  EXPECT_EQ(r.active_theme(), "Default Dark Modern");
  EXPECT_EQ(r.theme_names(), (std::vector<std::string_view>{
                                 "Default Dark Modern", "Default Light Modern",
                                 "Default High Contrast", "Default High Contrast Light"}));
  EXPECT_TRUE(r.user_themes().empty());
  EXPECT_TRUE(r.loaded_user_themes().empty());
  EXPECT_EQ(r.set_active("Default High Contrast")->ui_theme, UiTheme::HighContrast);
  EXPECT_EQ(r.active_theme(), "Default High Contrast");
  // Case-sensitive, whole names only; a miss changes nothing.
  EXPECT_EQ(r.set_active("default high contrast"), nullptr);
  EXPECT_EQ(r.set_active("Default High"), nullptr);
  EXPECT_EQ(r.active_theme(), "Default High Contrast");
}

TEST(ThemeRegistry, ListAndIds) {
  ThemeRegistry r;
  const auto list = theme_list(r);
  ASSERT_EQ(list.size(), 4u);
  // The list is sorted by label, unlike theme_names(), which puts Light Modern second. Each id is
  // the label in lower case with "-" for the spaces.
  const std::tuple<std::string, std::string, std::string> want[] = {
      {"default-dark-modern", "Default Dark Modern", "vs-dark"},
      {"default-high-contrast", "Default High Contrast", "hc-black"},
      {"default-high-contrast-light", "Default High Contrast Light", "hc-light"},
      {"default-light-modern", "Default Light Modern", "vs"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].id, std::get<0>(want[i]));
    EXPECT_EQ(list[i].label, std::get<1>(want[i]));
    EXPECT_EQ(list[i].ui_theme, std::get<2>(want[i]));
  }
  // Fetching a payload by id also makes that theme the active one, as the next check shows.
  EXPECT_EQ(theme_payload_for_id(r, "default-high-contrast").value().token_colors.size(), 68u);
  EXPECT_EQ(r.active_theme(), "Default High Contrast");
  // Spaces work as well as dashes, since the dashes of an id are turned into spaces before the
  // lookup.
  EXPECT_EQ(theme_payload_for_id(r, "default dark modern").value().token_colors.size(), 121u);
  // The id itself is not lower-cased, so capitals in it miss. The error repeats the id as it was
  // given.
  EXPECT_EQ(theme_payload_for_id(r, "Default-Dark-Modern").error(),
            "theme not found: Default-Dark-Modern");
  EXPECT_EQ(theme_payload_for_id(r, "").error(), "theme not found: ");
}

TEST(ThemeRegistry, FullLowerCasing) {
  // The last sigma of a word becomes ς and others σ, so the mapping has to look at neighbouring
  // letters. In the theme name below, Σ stands alone and becomes σ.
  EXPECT_EQ(lower_case_full("ÄÖÜ Straße ΣΑΣ"), "äöü straße σας");
  EXPECT_EQ(lower_case_full("\xC4\xB0"), "i\xCC\x87"); // İ: full mapping, two characters
  EXPECT_EQ(lower_case_full("ABC-xyz 1"), "abc-xyz 1");
  // User themes are found by their fully lower-cased names; a "-" in a name stays in its list
  // id, but an id's "-" is looked up as a space, so such a theme cannot be fetched.
  TempDir dir;
  ThemeRegistry r;
  const auto file = dir.write("a.json", R"({"name":"x","type":"light"})");
  r.add_user_theme({"Über Dark Σ", file});
  r.add_user_theme({"Night-Owl", file});
  const auto list = theme_list(r);
  ASSERT_EQ(list.size(), 6u);
  // User themes follow the built-in ones here by sort order alone: "N" comes after "D", and the
  // first byte of "Ü" is above all ASCII letters.
  EXPECT_EQ(list[4].id, "night-owl");
  EXPECT_EQ(list[5].id, "über-dark-σ");
  EXPECT_EQ(list[5].label, "Über Dark Σ");
  EXPECT_EQ(list[5].ui_theme, "vs-dark"); // chosen by name, not by the file's type
  EXPECT_TRUE(theme_payload_for_id(r, "über-dark-σ"));
  EXPECT_EQ(r.active_theme(), "Über Dark Σ");
  EXPECT_EQ(theme_payload_for_id(r, "Über-Dark-Σ").error(), "theme not found: Über-Dark-Σ");
  EXPECT_EQ(theme_payload_for_id(r, "night-owl").error(), "theme not found: night-owl");
}

TEST(ThemeRegistry, ListSortsByBytes) {
  ThemeRegistry r;
  // None of these paths exists, which shows that listing needs no readable file.
  r.add_user_theme({"Default Dark", "/nonexistent"});
  r.add_user_theme({"apple", "/nonexistent"});
  r.add_user_theme({"Default Dark Modern", "/nonexistent"});
  const auto list = theme_list(r);
  std::vector<std::string> labels;
  for (const auto& e : list)
    labels.push_back(e.label);
  // Byte order puts capitals before small letters, so "apple" comes last, and a name that is a
  // prefix of another comes first.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Default Dark", "Default Dark Modern", "Default Dark Modern",
                                      "Default High Contrast", "Default High Contrast Light",
                                      "Default Light Modern", "apple"}));
  // A user entry named like a built-in theme is listed twice but resolves to the built-in one.
  EXPECT_EQ(r.set_active("Default Dark Modern")->token_colors.size(), 121u);
  EXPECT_TRUE(r.loaded_user_themes().empty());
}

TEST(ThemeRegistry, UserThemeFiles) {
  TempDir dir;
  ThemeRegistry r;
  const auto good = dir.write("good.json", R"({"name":"In File","colors":{"editorBackground":)"
                                           R"("#102030"},"tokenColors":[{"scope":"a",)"
                                           R"("settings":{"fontStyle":"bold italic"}}]})");
  r.add_user_theme({"Mine", good});
  r.add_user_theme({"Missing", dir.path() / "missing.json"});
  r.add_user_theme({"Folder", dir.path()});
  // The lone byte E9 is not valid UTF-8, so this file fails although its JSON structure is
  // complete.
  r.add_user_theme({"Latin1", dir.write("latin1.json", "{\"name\":\"caf\xE9\"}")});
  r.add_user_theme({"Broken", dir.write("broken.json", "{\"name\":")});
  r.add_user_theme({"BadColors", dir.write("bad.json", R"({"colors":{"tabBorder":"#12"}})")});
  // A second entry under a name already taken. The first one wins: the theme loaded below is
  // called "In File", which this empty object could not supply.
  r.add_user_theme({"Mine", dir.write("second.json", "{}")});

  const ColorTheme* mine = r.set_active("Mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->name, "In File"); // filed under the entry's name, keeps its own
  EXPECT_EQ(r.active_theme(), "Mine");
  ASSERT_EQ(r.loaded_user_themes().size(), 1u);
  // The addresses are compared, not just the values: set_active hands out a pointer to the cached
  // theme itself.
  EXPECT_EQ(&r.loaded_user_themes().at("Mine"), mine);
  // Served from the cache afterwards, even when the file is gone.
  fs::remove(good);
  EXPECT_EQ(r.set_active("Mine"), mine);

  for (std::string_view name : {"Missing", "Folder", "Latin1", "Broken", "BadColors"}) {
    // A failed load returns nullptr, keeps the current theme active and caches nothing, as the two
    // checks after the loop confirm.
    EXPECT_EQ(r.set_active(name), nullptr) << name;
    // The lookup takes the lower-cased id, but the message names the entry in its own spelling:
    // "missing" gives "failed to load theme: Missing".
    EXPECT_EQ(theme_payload_for_id(r, lower_case_full(name)).error(),
              "failed to load theme: " + std::string(name));
  }
  EXPECT_EQ(r.active_theme(), "Mine");
  EXPECT_EQ(r.loaded_user_themes().size(), 1u);

  // The file is gone by now, so this payload has to come from the cached theme.
  const auto p = theme_payload_for_id(r, "mine").value();
  EXPECT_EQ(p.workbench_colors.size(), 1u);
  EXPECT_EQ(p.workbench_colors.at("editorBackground"), "#102030");
  ASSERT_EQ(p.token_colors.size(), 1u);
  EXPECT_EQ(p.token_colors[0].settings.font_style, "bold italic");
  EXPECT_FALSE(p.token_colors[0].settings.foreground);
}

TEST(ThemeRegistry, UnreadableFile) {
  // Permission bits do not stop root, so the load would succeed and the check would fail.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const auto path = dir.write("locked.json", "{}");
  ::chmod(path.c_str(), 0);
  ThemeRegistry r;
  r.add_user_theme({"Locked", path});
  EXPECT_EQ(r.set_active("Locked"), nullptr);
}

TEST(ThemeRegistry, TmThemesPackage) {
  const fs::path dir = tm_themes_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " (scripts/deps.sh installs third_party)";
  ThemeRegistry r;
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") {
      r.add_user_theme({e.path().stem().string(), e.path()});
      ++count;
    }
  // Keeps the loop below from passing on an empty or nearly empty package.
  ASSERT_GT(count, 50u);
  for (const auto& entry : r.user_themes()) {
    const ColorTheme* t = r.set_active(entry.name);
    if (entry.name == "min-dark") {
      EXPECT_EQ(t, nullptr);
      // The reason: its "focusBorder" is the short form #444.
      std::ifstream in(entry.path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // set_active reports a failure as a bare nullptr, so the text is parsed again here to see
      // the message and its cause.
      const auto err = read_theme(text).error();
      EXPECT_EQ(err.message(), "failed to parse colors");
      EXPECT_EQ(err.cause(), "hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got 4");
      continue;
    }
    ASSERT_NE(t, nullptr) << entry.name;
    EXPECT_FALSE(t->token_colors.empty()) << entry.name;
  }
  // One is taken off for min-dark. File stems are unique within the directory, so no two entries
  // share a cache slot.
  EXPECT_EQ(r.loaded_user_themes().size(), count - 1);
  // One known theme, through the id lookup.
  const auto p = theme_payload_for_id(r, "dracula").value();
  EXPECT_FALSE(p.token_colors.empty());
  EXPECT_EQ(r.loaded_user_themes().at("dracula").ui_theme, UiTheme::Dark);
  EXPECT_EQ(r.loaded_user_themes().at("github-light").ui_theme, UiTheme::Light);
}

TEST(ThemePayload, FromBuiltinTheme) {
  const ThemePayload p = theme_to_payload(default_dark_modern());
  // Unset colours are left out of the payload, so its size equals count_set().
  // WorkbenchColors::write differs in that it emits them as null.
  EXPECT_EQ(p.workbench_colors.size(), 174u);
  EXPECT_EQ(p.workbench_colors.at("editorBackground"), "#1f1f1f");
  EXPECT_EQ(p.workbench_colors.at("editorGroupBorder"), "#ffffff17");
  EXPECT_EQ(p.workbench_colors.at("buttonSecondaryBackground"), "#00000000");
  EXPECT_FALSE(p.workbench_colors.contains("editorCursorBackground"));
  ASSERT_EQ(p.token_colors.size(), 121u);
  EXPECT_EQ(p.token_colors[0].scope, std::vector<std::string>{"comment"});
  EXPECT_EQ(p.token_colors[0].settings.foreground, "#6a9955");
  EXPECT_EQ(p.token_colors[0].settings.font_style, "italic");
  // A rule without a style has no font style text at all, rather than an empty string.
  EXPECT_EQ(p.token_colors[5].settings.font_style, std::nullopt);
  const ThemePayload light = theme_to_payload(default_light_modern());
  EXPECT_EQ(light.workbench_colors.at("editorSelectionHighlightBackground"), "#add6ff80");
}

TEST(ThemePayload, FontStyleWords) {
  // The value is a set of bits: 3 and 5 share bit 1, which is bold, leaving 2 for italic and 4 for
  // underline, and 12 adds 8 for strikethrough. The words come out in ascending bit order.
  EXPECT_EQ(font_style_text(0), std::nullopt);
  EXPECT_EQ(font_style_text(3), "bold italic");
  EXPECT_EQ(font_style_text(5), "bold underline");
  EXPECT_EQ(font_style_text(12), "underline strikethrough");
  EXPECT_EQ(font_style_text(15), "bold italic underline strikethrough");
  ColorTheme t;
  // A rule with nothing but a background still gets its place in the payload, with an empty scope
  // list and neither foreground nor font style.
  TokenColorRule bg_only;
  bg_only.background = Color{1, 2, 3, 255};
  t.token_colors.push_back(bg_only);
  const ThemePayload p = theme_to_payload(t);
  EXPECT_TRUE(p.workbench_colors.empty());
  EXPECT_TRUE(p.token_colors[0].scope.empty());
  EXPECT_FALSE(p.token_colors[0].settings.foreground);
  EXPECT_FALSE(p.token_colors[0].settings.font_style);
}

} // namespace
} // namespace tarn::theme
