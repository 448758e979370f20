// ThemeTrieRule: one style rule held by a theme trie node, and how set values overwrite it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::textmate {

struct ThemeTrieRule {
  // The texts are shared and never changed: every node made below a node starts with copies of
  // its rules, which must not copy what a theme's rules spelled out.
  std::shared_ptr<const std::vector<std::string>> parent_scopes; // nearest first; may hold ">"
                                                                 // entries; null for none
  std::shared_ptr<const std::string> font_family;                // null: not set
  double font_size = 0.0;
  double line_height = 0.0;
  std::uint32_t scope_depth = 0;
  std::int32_t font_style = -1;
  std::uint32_t foreground = 0;
  std::uint32_t background = 0;

  const std::vector<std::string>& parents() const;
  const std::string& family() const;

  // Takes every given value that is set; the depth only grows (a shallower one is logged).
  void accept_overwrite(std::uint32_t depth, std::int32_t font_style, std::uint32_t foreground,
                        std::uint32_t background, const std::string& font_family, double font_size,
                        double line_height);
};

} // namespace tarn::textmate
