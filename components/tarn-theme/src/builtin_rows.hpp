// Row types of the built-in theme tables and the assembly shared by the four constructors.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "tarn/theme/builtin_themes.hpp"

namespace tarn::theme::builtin {

inline constexpr std::uint8_t kBold = FONT_STYLE_BOLD;
inline constexpr std::uint8_t kItalic = FONT_STYLE_ITALIC;
inline constexpr std::uint8_t kUnderline = FONT_STYLE_UNDERLINE;
inline constexpr std::uint8_t kStrikethrough = FONT_STYLE_STRIKETHROUGH;

// One token rule: its scopes (unused slots empty), foreground literal and font style.
struct RuleRow {
  std::array<std::string_view, 9> scopes;
  std::string_view foreground;
  std::uint8_t font_style;
};

// One workbench colour: its key and colour literal.
struct ColorRow {
  std::string_view key;
  std::string_view color;
};

// Every key of a colour table names an entry (checked at compile time).
template <std::size_t N> constexpr bool all_keys_known(const ColorRow (&rows)[N]) {
  for (const auto& r : rows)
    if (!WorkbenchColors::field_for_key(r.key))
      return false;
  return true;
}

std::vector<TokenColorRule> build_rules(std::span<const RuleRow> rows);
WorkbenchColors build_colors(std::span<const ColorRow> rows);
ColorTheme assemble(std::string_view name, std::vector<TokenColorRule> rules,
                    WorkbenchColors colors, UiTheme kind);

} // namespace tarn::theme::builtin
