// The colour theme: name, base kind, workbench colours and ordered token colour rules; and the
// lenient reader of theme files ({"name","type","colors","tokenColors"}), where only text that is
// not JSON and undecodable "colors" fail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/value.hpp"
#include "tarn/theme/color.hpp"
#include "tarn/theme/workbench_colors.hpp"

namespace tarn::theme {

inline constexpr std::uint8_t FONT_STYLE_BOLD = 1;
inline constexpr std::uint8_t FONT_STYLE_ITALIC = 2;
inline constexpr std::uint8_t FONT_STYLE_UNDERLINE = 4;
inline constexpr std::uint8_t FONT_STYLE_STRIKETHROUGH = 8;

enum class UiTheme { Light, Dark, HighContrast, HighContrastLight };

// "vs", "vs-dark", "hc-black", "hc-light"
std::string_view ui_theme_text(UiTheme kind);

struct TokenColorRule {
  std::vector<std::string> scope;
  std::optional<std::string> name;
  std::optional<Color> foreground;
  std::optional<Color> background;
  std::uint8_t font_style = 0;

  friend bool operator==(const TokenColorRule&, const TokenColorRule&) = default;
};

// A failed read: the fixed message ("invalid JSON", "failed to parse colors") and its cause.
class ThemeError {
public:
  ThemeError(std::string message, std::string cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

private:
  std::string message_;
  std::string cause_;
};

struct ColorTheme {
  std::string name;
  UiTheme ui_theme = UiTheme::Dark;
  WorkbenchColors workbench_colors;
  std::vector<TokenColorRule> token_colors;

  // Step 2 of reading a theme file: a parsed value to a theme.
  static std::expected<ColorTheme, ThemeError> from_json(const json::Value& v);

  friend bool operator==(const ColorTheme&, const ColorTheme&) = default;
};

// Step 1 of reading a theme file: strict JSON (nesting at most 127 deep, a repeated key keeps
// its last value).
std::expected<json::Value, ThemeError> parse_theme_text(std::string_view text);

// Both steps.
std::expected<ColorTheme, ThemeError> read_theme(std::string_view text);

} // namespace tarn::theme
