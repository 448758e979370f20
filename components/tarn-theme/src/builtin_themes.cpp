// Assembly shared by the built-in themes: rules from their rows, colours parsed from literals.
#include "builtin_rows.hpp"

namespace tarn::theme {

namespace {

std::optional<Color> literal(std::string_view text) {
  auto c = Color::from_hex(text);
  return c ? std::optional<Color>(*c) : std::nullopt; // a bad literal leaves the colour unset
}

} // namespace

TokenColorRule token_rule(std::span<const std::string_view> scopes, std::string_view foreground) {
  TokenColorRule rule;
  rule.scope.reserve(scopes.size());
  for (auto s : scopes)
    rule.scope.emplace_back(s);
  rule.foreground = literal(foreground);
  return rule;
}

namespace builtin {

std::vector<TokenColorRule> build_rules(std::span<const RuleRow> rows) {
  std::vector<TokenColorRule> rules;
  rules.reserve(rows.size());
  for (const RuleRow& row : rows) {
    std::size_t n = 0;
    while (n < row.scopes.size() && !row.scopes[n].empty())
      ++n;
    // Rules of several scopes carry no font style in any built-in table.
    TokenColorRule rule = token_rule(std::span(row.scopes.data(), n), row.foreground);
    rule.font_style = row.font_style;
    rules.push_back(std::move(rule));
  }
  return rules;
}

WorkbenchColors build_colors(std::span<const ColorRow> rows) {
  WorkbenchColors colors;
  for (const ColorRow& row : rows)
    if (auto pos = WorkbenchColors::field_for_key(row.key))
      colors.set(*pos, literal(row.color));
  return colors;
}

ColorTheme assemble(std::string_view name, std::vector<TokenColorRule> rules,
                    WorkbenchColors colors, UiTheme kind) {
  ColorTheme theme;
  theme.name = std::string(name);
  theme.token_colors = std::move(rules);
  theme.workbench_colors = colors;
  theme.ui_theme = kind;
  return theme;
}

} // namespace builtin
} // namespace tarn::theme
