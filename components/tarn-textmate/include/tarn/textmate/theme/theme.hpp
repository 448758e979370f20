// The theme model: rules as the web interface sends them, their parsed form, the colour map and
// TextMateTheme with its trie and per-scope style cache.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn/textmate/error.hpp"
#include "tarn/textmate/scope_path.hpp"
#include "tarn/textmate/theme/trie.hpp"

namespace tarn::textmate {

struct ThemeInnerPayload {
  std::optional<std::string> font_style;
  std::optional<std::string> foreground;
  std::optional<std::string> background;
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<double> line_height;
};

// No scope, one scope text, or a list of scope texts.
using ThemeScope = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct ThemeSettingPayload {
  std::optional<std::string> name;
  ThemeScope scope;
  ThemeInnerPayload settings;
};

struct ThemeRule {
  std::string scope;
  std::string font_family;
  std::optional<std::vector<std::string>> parent_scopes; // nearest first
  std::optional<std::string> foreground;
  std::optional<std::string> background;
  double font_size = 0.0;
  double line_height = 0.0;
  std::uint32_t index = 0;
  std::int32_t font_style = -1;
};

std::vector<ThemeRule> parse_theme(const std::vector<ThemeSettingPayload>& settings);
bool is_valid_hex_color(std::string_view text);

class ColorMap {
public:
  ColorMap() : colors_{std::string()} {}
  // The closed map of a list the web interface gave.
  static ColorMap from_list(std::vector<std::string> colors);
  // 0 for no colour; "Missing color in color map - {COLOUR}" when frozen and unknown.
  std::expected<std::uint32_t, TextMateError> get_id(const std::optional<std::string>& color);

  const std::vector<std::string>& colors() const { return colors_; }
  bool is_frozen() const { return frozen_; }

private:
  std::vector<std::string> colors_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::uint32_t last_color_id_ = 0;
  bool frozen_ = false;
};

class TextMateTheme {
public:
  static std::expected<std::shared_ptr<TextMateTheme>, TextMateError>
  from_parsed(std::vector<ThemeRule> rules, const std::optional<std::vector<std::string>>& colors);
  static std::expected<std::shared_ptr<TextMateTheme>, TextMateError>
  from_raw(const std::vector<ThemeSettingPayload>& settings,
           const std::optional<std::vector<std::string>>& colors);
  // The theme of an empty rule list with no colour list.
  static std::shared_ptr<TextMateTheme> startup();

  // The style of the innermost scope of `path`, or none when no candidate's parent scopes hold.
  std::optional<StyleAttributes> match_scope_path(const ScopePath& path) const;
  // The same style without its font family (left empty): what token metadata takes, at every
  // pushed scope, whatever the size of a rule's font family text.
  std::optional<StyleAttributes> match_scope_colors(const ScopePath& path) const;

  const ColorMap& color_map() const { return color_map_; }
  const StyleAttributes& defaults() const { return defaults_; }
  const std::shared_ptr<const ThemeTrieNode>& root() const { return root_; }

private:
  std::optional<StyleAttributes> match(const ScopePath& path, bool with_font_family) const;

  ColorMap color_map_;
  StyleAttributes defaults_;
  std::shared_ptr<const ThemeTrieNode> root_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, SharedRuleList> style_cache_;
};

} // namespace tarn::textmate
