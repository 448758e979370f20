// The theme registry (the four built-in themes, user theme files read on first selection) and
// what the theme commands make of it: the theme list, the lookup by id, and the payload the
// interface applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/theme/theme.hpp"

namespace tarn::theme {

struct UserThemeEntry {
  std::string name;
  std::filesystem::path path;
};

class ThemeRegistry {
public:
  ThemeRegistry(); // the four built-in themes, "Default Dark Modern" active

  // Built-in names in order, then user entry names in registration order (duplicates kept).
  std::vector<std::string_view> theme_names() const;
  // The theme of that name (built-in first, then loaded, then read from its file), made active;
  // nothing when none is found or its file cannot be read.
  const ColorTheme* set_active(std::string_view name);

  void add_user_theme(UserThemeEntry entry) { user_themes_.push_back(std::move(entry)); }

  const std::vector<ColorTheme>& builtin_themes() const { return builtin_themes_; }
  const std::vector<UserThemeEntry>& user_themes() const { return user_themes_; }
  const std::string& active_theme() const { return active_theme_; }
  const std::map<std::string, ColorTheme>& loaded_user_themes() const {
    return loaded_user_themes_;
  }

private:
  std::vector<ColorTheme> builtin_themes_;
  std::vector<UserThemeEntry> user_themes_;
  std::string active_theme_;
  std::map<std::string, ColorTheme> loaded_user_themes_;
};

// Hashing of texts with a random seed per map, so no order of the payload's colour table can be
// relied on.
class SeededTextHash {
public:
  SeededTextHash();
  std::size_t operator()(std::string_view s) const;

private:
  std::uint64_t seed_;
};

struct TokenSettingsPayload {
  std::optional<std::string> foreground;
  std::optional<std::string> font_style;
};

struct TokenColorPayload {
  std::vector<std::string> scope;
  TokenSettingsPayload settings;
};

struct ThemePayload {
  std::unordered_map<std::string, std::string, SeededTextHash> workbench_colors;
  std::vector<TokenColorPayload> token_colors;
};

struct ThemeListEntry {
  std::string id;
  std::string label;
  std::string ui_theme;
};

// Full Unicode lower-case mapping (root locale).
std::string lower_case_full(std::string_view text);

// "bold italic underline strikethrough" for the set bits, none for 0.
std::optional<std::string> font_style_text(std::uint8_t bits);

ThemePayload theme_to_payload(const ColorTheme& theme);

// The payload of the theme an id names: hyphens read as spaces, compared with each listed name
// lower-cased. Errors: "theme not found: <id>", "failed to load theme: <name>".
std::expected<ThemePayload, std::string> theme_payload_for_id(ThemeRegistry& registry,
                                                              std::string_view id);

// Every listed name as {id, label, ui_theme}, sorted by label.
std::vector<ThemeListEntry> theme_list(const ThemeRegistry& registry);

} // namespace tarn::theme
