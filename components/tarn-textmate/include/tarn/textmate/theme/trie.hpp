// The theme trie: rules keyed by the dotted segments of scope names, each node holding the
// complete style of its prefix; matching a scope path against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/textmate/scope_path.hpp"
#include "tarn/textmate/theme/rule.hpp"

namespace tarn::textmate {

struct StyleAttributes {
  std::string font_family;
  double font_size = 0.0;
  double line_height = 0.0;
  std::int32_t font_style = -1;
  std::uint32_t foreground = 0;
  std::uint32_t background = 0;
  friend bool operator==(const StyleAttributes&, const StyleAttributes&) = default;
};

// Equal, or longer with `selector` followed by "." at its start.
bool scope_name_matches(std::string_view scope_name, std::string_view selector);

// Whether the enclosing scopes (nearest first, starting at `path`) satisfy a parent-scope list.
bool matches_parent_scopes(const ScopePath* path, const std::vector<std::string>& parent_scopes);

using RuleList = std::vector<ThemeTrieRule>;
using SharedRuleList = std::shared_ptr<const RuleList>;

// A node's rules with parent scopes, in insertion order. A node made below another starts with
// the other's list shared, and copies it only when one of its own rules changes it, so a long
// scope under a node with many such rules costs no copies.
class ParentScopedRules {
public:
  std::size_t size() const { return rules_ ? rules_->size() : 0; }
  bool empty() const { return size() == 0; }
  const ThemeTrieRule* begin() const { return rules_ ? rules_->data() : nullptr; }
  const ThemeTrieRule* end() const { return rules_ ? rules_->data() + rules_->size() : nullptr; }
  // The list to change, no longer shared.
  std::vector<ThemeTrieRule>& edit();

private:
  std::shared_ptr<std::vector<ThemeTrieRule>> rules_;
};

class ThemeTrieNode {
public:
  ThemeTrieNode() = default;
  // Releases the subtree in a loop: a scope of many segments makes a chain as deep.
  ~ThemeTrieNode();
  ThemeTrieNode(const ThemeTrieNode&) = delete;
  ThemeTrieNode& operator=(const ThemeTrieNode&) = delete;

  ThemeTrieRule main_rule;
  ParentScopedRules rules_with_parent_scopes;
  std::unordered_map<std::string, std::unique_ptr<ThemeTrieNode>> children;

  void insert(std::uint32_t depth, std::string_view scope,
              const std::optional<std::vector<std::string>>& parent_scopes, std::int32_t font_style,
              std::uint32_t foreground, std::uint32_t background, const std::string& font_family,
              double font_size, double line_height);
  // The node's candidates for a scope, most specific first.
  RuleList match_scope(std::string_view scope) const;
};

} // namespace tarn::textmate
