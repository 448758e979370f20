// Theme rules: parsing payloads, the colour map, building the trie and answering styles.
#include "tarn/textmate/theme/theme.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarn::textmate {
namespace {

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t word_start = -1;
  while (i < n) {
    // U8_NEXT moves i past the character, so its start is saved here to serve as the end of the
    // word before it.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Malformed UTF-8 yields a negative c and is kept as part of a word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (word_start >= 0)
        words.emplace_back(text.substr(word_start, at - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0)
    words.emplace_back(text.substr(word_start));
  return words;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_set(double d) {
  // Zero counts as not given, so a default rule with size 0 leaves the size set by an earlier one.
  return d != 0.0 || std::isnan(d);
}

// Absent before present; shorter first; then the first differing entry byte-wise.
bool parents_less(const std::optional<std::vector<std::string>>& a,
                  const std::optional<std::vector<std::string>>& b) {
  // Two absent lists must give false here, or the sort would lack a strict ordering. By length,
  // {"z"} comes before {"a", "b"}.
  if (!a || !b)
    return !a && b;
  if (a->size() != b->size())
    return a->size() < b->size();
  for (std::size_t i = 0; i < a->size(); ++i)
    if ((*a)[i] != (*b)[i])
      return (*a)[i] < (*b)[i];
  return false;
}

} // namespace

bool is_valid_hex_color(std::string_view text) {
  if (text.empty() || text[0] != '#')
    return false;
  const std::string_view digits = text.substr(1);
  const auto n = digits.size();
  // The length test also rules out a lone "#", for which all_hex() would be true.
  return (n == 6 || n == 8 || n == 3 || n == 4) && all_hex(digits);
}

std::vector<ThemeRule> parse_theme(const std::vector<ThemeSettingPayload>& settings) {
  std::vector<ThemeRule> rules;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const auto& payload = settings[i];
    std::vector<std::string> scopes;
    if (const auto* text = std::get_if<std::string>(&payload.scope)) {
      std::string_view s = *text;
      // Outer commas are stripped, but inner ones still split: "a,,b" gives "a", an empty scope
      // and "b". Text made only of commas gives one empty scope.
      while (!s.empty() && s.front() == ',')
        s.remove_prefix(1);
      while (!s.empty() && s.back() == ',')
        s.remove_suffix(1);
      std::size_t start = 0;
      while (true) {
        const auto comma = s.find(',', start);
        scopes.emplace_back(s.substr(start, comma - start));
        if (comma == std::string_view::npos)
          break;
        start = comma + 1;
      }
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&payload.scope)) {
      // List entries are not split at commas, and an empty list produces no rules at all, unlike
      // an absent scope, which produces one with an empty scope.
      scopes = *list;
    } else {
      scopes.emplace_back();
    }

    const auto& st = payload.settings;
    // -1 means not given, while 0 means given with no known style and so clears it. "bold italic"
    // gives 2 | 1 = 3.
    std::int32_t font_style = -1;
    if (st.font_style) {
      font_style = 0;
      for (const auto& word : split_white_space(*st.font_style)) {
        if (word == "italic")
          font_style |= 1;
        else if (word == "bold")
          font_style |= 2;
        else if (word == "underline")
          font_style |= 4;
        else if (word == "strikethrough")
          font_style |= 8;
      }
    }
    // A malformed colour is treated as absent rather than as an error, so the rest of the rule
    // still applies.
    std::optional<std::string> fg, bg;
    if (st.foreground && is_valid_hex_color(*st.foreground))
      fg = st.foreground;
    if (st.background && is_valid_hex_color(*st.background))
      bg = st.background;
    // Clamped, not wrapped, so that very late settings still sort last; the stable sort in
    // from_parsed() keeps their order.
    const std::uint32_t index = i > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(i);

    for (const auto& scope_text : scopes) {
      ThemeRule r;
      auto words = split_white_space(scope_text);
      if (!words.empty()) {
        // The last word is the scope itself and the others are its parents, nearest first: "a b c"
        // becomes scope "c" with parents {"b", "a"}.
        r.scope = words.back();
        if (words.size() > 1) {
          words.pop_back();
          std::reverse(words.begin(), words.end());
          r.parent_scopes = std::move(words);
        }
      }
      r.font_family = st.font_family.value_or(std::string());
      r.foreground = fg;
      r.background = bg;
      r.font_size = st.font_size.value_or(0.0);
      r.line_height = st.line_height.value_or(0.0);
      r.index = index;
      r.font_style = font_style;
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

ColorMap ColorMap::from_list(std::vector<std::string> colors) {
  ColorMap m;
  m.colors_ = std::move(colors);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // A colour's id is its position in the list; for a colour listed twice, the later position wins.
  for (std::size_t i = 0; i < m.colors_.size(); ++i)
    m.ids_.insert_or_assign(m.colors_[i], i > kMax ? kMax : static_cast<std::uint32_t>(i));
  m.last_color_id_ =
      m.colors_.empty()
          ? 0
          : static_cast<std::uint32_t>(std::min<std::size_t>(m.colors_.size() - 1, kMax));
  // From here on get_id() only looks up and reports unknown colours as errors, so the caller's
  // numbering cannot change.
  m.frozen_ = true;
  return m;
}

std::expected<std::uint32_t, TextMateError>
ColorMap::get_id(const std::optional<std::string>& color) {
  // Id 0 stands for no colour, which is how rules without a foreground or background reach the
  // trie.
  if (!color)
    return 0;
  // Upper-casing makes "#ff0000" and "#FF0000" share one id.
  std::string key = upper_ascii(*color);
  if (auto it = ids_.find(key); it != ids_.end())
    return it->second;
  if (frozen_)
    return std::unexpected(TextMateError{"Missing color in color map - " + key});
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Stays at the maximum instead of wrapping to 0, the id for no colour.
  const std::uint32_t id = last_color_id_ == kMax ? kMax : last_color_id_ + 1;
  last_color_id_ = id;
  if (colors_.size() <= id)
    colors_.resize(static_cast<std::size_t>(id) + 1);
  // Copies the key before the next line moves it away.
  colors_[id] = key;
  ids_.insert_or_assign(std::move(key), id);
  return id;
}

std::expected<std::shared_ptr<TextMateTheme>, TextMateError>
TextMateTheme::from_parsed(std::vector<ThemeRule> rules,
                           const std::optional<std::vector<std::string>>& colors) {
  // Ordering by scope puts empty scopes first, where the defaults loop takes them, and a prefix
  // such as "string" before "string.quoted". The index comes last, so of two otherwise equal rules
  // the later setting is handled later.
  std::stable_sort(rules.begin(), rules.end(), [](const ThemeRule& a, const ThemeRule& b) {
    if (a.scope != b.scope)
      return a.scope < b.scope;
    if (parents_less(a.parent_scopes, b.parent_scopes))
      return true;
    if (parents_less(b.parent_scopes, a.parent_scopes))
      return false;
    return a.index < b.index;
  });

  std::int32_t font_style = 0;
  std::string foreground = "#000000";
  std::string background = "#ffffff";
  std::string font_family;
  double font_size = 0.0;
  double line_height = 0.0;
  std::size_t first = 0;
  // Each rule overrides only the fields it sets: if the first gives a foreground and the next only
  // a background, both hold. On exit, first marks where the scoped rules begin.
  for (; first < rules.size() && rules[first].scope.empty(); ++first) {
    const auto& r = rules[first];
    if (r.font_style != -1)
      font_style = r.font_style;
    if (r.foreground)
      foreground = *r.foreground;
    if (r.background)
      background = *r.background;
    if (!r.font_family.empty())
      font_family = r.font_family;
    if (is_set(r.font_size))
      font_size = r.font_size;
    if (is_set(r.line_height))
      line_height = r.line_height;
  }

  auto theme = std::make_shared<TextMateTheme>();
  theme->color_map_ = colors ? ColorMap::from_list(*colors) : ColorMap();
  // The default colours are requested before any rule colours, so a growing map numbers them
  // first. With a fixed list they must be in it, including the fallbacks above when no default
  // rule replaces them.
  auto fg_id = theme->color_map_.get_id(foreground);
  if (!fg_id)
    return std::unexpected(std::move(fg_id.error()));
  auto bg_id = theme->color_map_.get_id(background);
  if (!bg_id)
    return std::unexpected(std::move(bg_id.error()));

  auto root = std::make_shared<ThemeTrieNode>();
  if (!font_family.empty())
    root->main_rule.font_family = std::make_shared<const std::string>(font_family);
  // Only family, size and line height go on the root node; default font style and colours are kept
  // in defaults_ alone.
  root->main_rule.font_size = font_size;
  root->main_rule.line_height = line_height;
  for (std::size_t i = first; i < rules.size(); ++i) {
    const auto& r = rules[i];
    auto f = theme->color_map_.get_id(r.foreground);
    if (!f)
      return std::unexpected(std::move(f.error()));
    auto b = theme->color_map_.get_id(r.background);
    // One unknown colour rejects the whole theme; the partly built one is freed on return.
    if (!b)
      return std::unexpected(std::move(b.error()));
    root->insert(0, r.scope, r.parent_scopes, r.font_style, *f, *b, r.font_family, r.font_size,
                 r.line_height);
  }
  theme->defaults_ =
      StyleAttributes{font_family, font_size, line_height, font_style, *fg_id, *bg_id};
  theme->root_ = std::move(root);
  return theme;
}

std::expected<std::shared_ptr<TextMateTheme>, TextMateError>
TextMateTheme::from_raw(const std::vector<ThemeSettingPayload>& settings,
                        const std::optional<std::vector<std::string>>& colors) {
  return from_parsed(parse_theme(settings), colors);
}

std::shared_ptr<TextMateTheme> TextMateTheme::startup() {
  return *from_parsed({}, std::nullopt); // cannot fail without a colour list
}

std::optional<StyleAttributes> TextMateTheme::match_scope_path(const ScopePath& path) const {
  return match(path, true);
}

std::optional<StyleAttributes> TextMateTheme::match_scope_colors(const ScopePath& path) const {
  // Leaves the font family empty, which spares a string copy; push_scope() uses this form for
  // token metadata.
  return match(path, false);
}

std::optional<StyleAttributes> TextMateTheme::match(const ScopePath& path,
                                                    bool with_font_family) const {
  SharedRuleList rules;
  {
    // Rule lists are cached by scope name alone, since parents differ from path to path and are
    // checked below. The lock also covers the first trie lookup, so a list is built once per name.
    std::lock_guard lock(cache_mutex_);
    auto& slot = style_cache_[path.scope_name()];
    if (!slot)
      slot = std::make_shared<const RuleList>(root_->match_scope(path.scope_name()));
    // Copying the shared pointer lets the loop run unlocked while other threads add names to the
    // cache.
    rules = slot;
  }
  // The first rule whose parents match wins, so the order from match_scope() decides between
  // candidates.
  for (const auto& r : *rules)
    if (matches_parent_scopes(path.parent().get(), r.parents()))
      return StyleAttributes{with_font_family ? r.family() : std::string(),
                             r.font_size,
                             r.line_height,
                             r.font_style,
                             r.foreground,
                             r.background};
  return std::nullopt;
}

} // namespace tarn::textmate
