// The theme trie: inserting rules along dotted segments, candidate order, parent-scope tests.
#include "tarn/textmate/theme/trie.hpp"

#include <algorithm>
#include <cmath>

#include "tarn/log.hpp"

namespace tarn::textmate {
namespace {

constexpr std::string_view kRuleTarget = "tarn_textmate::theme::rule";

// Splits off the head segment: text before the first "." and the rest after it.
std::string_view take_segment(std::string_view& rest) {
  const auto dot = rest.find('.');
  // Without a dot the head is the whole text and the rest becomes empty. "a.b.c" gives "a" and
  // leaves "b.c".
  std::string_view head = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return head;
}

bool is_set(double d) {
  return d != 0.0 || std::isnan(d);
}

// Negative when `a` goes before `b`, positive when after, 0 when they compare equal.
int compare_parent_scopes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t i = 0, j = 0;
  while (true) {
    // A ">" is stepped over as a name but still counts in the list sizes below: {"a", "b"} against
    // {"a", ">", "b"} runs to the end of both and answers 1, so the list with ">" goes first.
    if (i < a.size() && a[i] == ">")
      ++i;
    if (j < b.size() && b[j] == ">")
      ++j;
    if (i >= a.size() || j >= b.size()) {
      if (a.size() == b.size())
        return 0;
      return a.size() > b.size() ? -1 : 1;
    }
    // Only the lengths of the names are compared, the longer one first. Different names of one
    // length count as equal, and the next pair decides.
    if (a[i].size() != b[j].size())
      return a[i].size() > b[j].size() ? -1 : 1;
    ++i;
    ++j;
  }
}

bool goes_before(const ThemeTrieRule& a, const ThemeTrieRule& b) {
  if (a.scope_depth != b.scope_depth)
    return a.scope_depth > b.scope_depth;
  return compare_parent_scopes(a.parents(), b.parents()) < 0;
}

} // namespace

const std::vector<std::string>& ThemeTrieRule::parents() const {
  static const std::vector<std::string> kNone;
  return parent_scopes ? *parent_scopes : kNone;
}

const std::string& ThemeTrieRule::family() const {
  static const std::string kNone;
  return font_family ? *font_family : kNone;
}

// Lays one theme rule over this one. The values -1, 0 and the empty family mean not given and
// leave the field as it was, so among calls that set the same field the last one wins.
void ThemeTrieRule::accept_overwrite(std::uint32_t depth, std::int32_t fs, std::uint32_t fg,
                                     std::uint32_t bg, const std::string& family, double size,
                                     double height) {
  // The depth never goes down. A shallower rule is logged, yet its styles are still written below.
  if (depth >= scope_depth)
    scope_depth = depth;
  else
    log::debug(kRuleTarget, "theme trie accept_overwrite received shallower depth (have {} got {})",
               scope_depth, depth);
  if (fs != -1)
    font_style = fs;
  if (fg != 0)
    foreground = fg;
  if (bg != 0)
    background = bg;
  if (!family.empty())
    font_family = std::make_shared<const std::string>(family);
  if (is_set(size))
    font_size = size;
  if (is_set(height))
    line_height = height;
}

bool scope_name_matches(std::string_view scope_name, std::string_view selector) {
  if (scope_name.size() < selector.size() || scope_name.substr(0, selector.size()) != selector)
    return false;
  // The match must end at a segment border: selector "source.js" takes "source.js" and
  // "source.js.map" but not "source.json".
  return scope_name.size() == selector.size() || scope_name[selector.size()] == '.';
}

// Walks outwards from path while going through parents in order. A name after ">" must match the
// very next entry; a plain name may lie further out. A match once taken is not tried again
// elsewhere, and an empty list matches even a null path.
bool matches_parent_scopes(const ScopePath* path, const std::vector<std::string>& parents) {
  const ScopePath* current = path;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (parents[i] == ">") {
      if (i + 1 == parents.size())
        return false;
      ++i;
      if (!current || !scope_name_matches(current->scope_name(), parents[i]))
        return false;
      current = current->parent().get();
      continue;
    }
    current = ScopePath::nearest_matching(current, parents[i]);
    if (!current)
      return false;
    current = current->parent().get();
  }
  return true;
}

// Copy on write: nodes share one list until one of them changes it. References and iterators taken
// before this call may belong to the old list afterwards.
std::vector<ThemeTrieRule>& ParentScopedRules::edit() {
  if (!rules_)
    rules_ = std::make_shared<std::vector<ThemeTrieRule>>();
  else if (rules_.use_count() > 1)
    rules_ = std::make_shared<std::vector<ThemeTrieRule>>(*rules_);
  return *rules_;
}

// Moves the children of each node into a heap list before the node dies, so its own destructor
// finds none. Nested destruction would use one level of call stack per segment, and a very long
// scope could exhaust it.
ThemeTrieNode::~ThemeTrieNode() {
  std::vector<std::unique_ptr<ThemeTrieNode>> pending;
  const auto take_children = [&](ThemeTrieNode& n) {
    for (auto& [segment, child] : n.children)
      pending.push_back(std::move(child));
    n.children.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    std::unique_ptr<ThemeTrieNode> n = std::move(pending.back());
    pending.pop_back();
    take_children(*n);
  }
}

void ThemeTrieNode::insert(std::uint32_t depth, std::string_view scope,
                           const std::optional<std::vector<std::string>>& parent_scopes,
                           std::int32_t font_style, std::uint32_t foreground,
                           std::uint32_t background, const std::string& font_family,
                           double font_size, double line_height) {
  ThemeTrieNode* node = this;
  std::string_view rest = scope;
  while (!rest.empty()) {
    const std::string_view head = take_segment(rest);
    auto it = node->children.find(std::string(head));
    if (it == node->children.end()) {
      auto child = std::make_unique<ThemeTrieNode>();
      // A new node starts with a copy of what its parent holds now. Later changes to the parent do
      // not reach it, so a rule for "a" has to go in before one for "a.b" if the latter is to
      // inherit it.
      child->main_rule = node->main_rule;
      child->rules_with_parent_scopes = node->rules_with_parent_scopes;
      it = node->children.emplace(std::string(head), std::move(child)).first;
    }
    node = it->second.get();
    ++depth;
  }
  if (!parent_scopes) {
    node->main_rule.accept_overwrite(depth, font_style, foreground, background, font_family,
                                     font_size, line_height);
    return;
  }
  const auto& list = node->rules_with_parent_scopes;
  // A rule with the same parents, possibly one copied from the parent node, is updated so that the
  // list does not gain a second one.
  const auto same = std::find_if(list.begin(), list.end(), [&](const ThemeTrieRule& r) {
    return r.parents() == *parent_scopes;
  });
  if (same != list.end()) {
    // An index, because edit() may swap the list for a copy and leave the iterator behind.
    const auto at = static_cast<std::size_t>(same - list.begin());
    node->rules_with_parent_scopes.edit()[at].accept_overwrite(
        depth, font_style, foreground, background, font_family, font_size, line_height);
    return;
  }
  const ThemeTrieRule& m = node->main_rule;
  ThemeTrieRule r;
  r.parent_scopes = std::make_shared<const std::vector<std::string>>(*parent_scopes);
  r.scope_depth = depth;
  r.font_style = font_style != -1 ? font_style : m.font_style;
  r.foreground = foreground != 0 ? foreground : m.foreground;
  r.background = background != 0 ? background : m.background;
  r.font_family =
      !font_family.empty() ? std::make_shared<const std::string>(font_family) : m.font_family;
  r.font_size = is_set(font_size) ? font_size : m.font_size;
  r.line_height = is_set(line_height) ? line_height : m.line_height;
  node->rules_with_parent_scopes.edit().push_back(std::move(r));
}

RuleList ThemeTrieNode::match_scope(std::string_view scope) const {
  const ThemeTrieNode* node = this;
  std::string_view rest = scope;
  while (!rest.empty()) {
    const std::string_view head = take_segment(rest);
    auto it = node->children.find(std::string(head));
    // Stops at the deepest known node: with only "a.b" in the trie, "a.b.c" gets the rules of
    // "a.b".
    if (it == node->children.end())
      break;
    node = it->second.get();
  }
  RuleList out(node->rules_with_parent_scopes.begin(), node->rules_with_parent_scopes.end());
  out.push_back(node->main_rule);
  // Stable insertion sort: the lists are short and the order is only a partial one.
  for (std::size_t i = 1; i < out.size(); ++i) {
    for (std::size_t j = i; j > 0 && goes_before(out[j], out[j - 1]); --j)
      std::swap(out[j], out[j - 1]);
  }
  return out;
}

} // namespace tarn::textmate
