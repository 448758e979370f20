// The theme file reader and the UI kind texts.
#include "tarn/json/read.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/theme/theme.hpp"

namespace tarn::theme {

namespace {

// Reads a theme from JSON text into a ColorTheme and gives the text for each UI kind. read_theme
// parses the text and passes the value to ColorTheme::from_json, which takes the name, kind,
// colours and token rules in turn. Only invalid JSON and a failed colours section are reported as
// errors; other members of the wrong type fall back to defaults or are skipped. The lookup helpers
// need a JSON object, so callers test is_object before using them.
const json::Value* member(const json::Value& obj, const char* key) {
  const auto& m = obj.get_ref<const json::Object&>();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Null covers both a missing member and one that is not a string, so callers treat the two alike.
// The pointer refers into the JSON value and lasts no longer than it does.
const std::string* string_member(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The comparison is case-sensitive, and a missing or unknown type counts as dark.
UiTheme ui_theme_from_type(const std::string* type) {
  if (!type)
    return UiTheme::Dark;
  if (*type == "light")
    return UiTheme::Light;
  if (*type == "hc" || *type == "hcDark")
    return UiTheme::HighContrast;
  if (*type == "hcLight")
    return UiTheme::HighContrastLight;
  return UiTheme::Dark;
}

// Moves the ends of the view without copying, so the characters behind it must outlive the result.
// Text made wholly of white space shrinks to an empty view.
std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && text::is_white_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// A scope string is split at every comma, each piece trimmed; empty pieces stay.
std::vector<std::string> split_scope(const std::string& scope) {
  // This string must stay alive for the whole loop, because the view below and each trimmed piece
  // point into it.
  const std::u32string chars = text::to_chars(scope);
  const std::u32string_view all = chars;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // For "a, b" the first pass finds the comma at 1 and stores "a", and the second starts at 2,
    // finds none and stores "b". A trailing comma leaves start equal to the size, which substr
    // allows, and adds an empty piece. An empty string likewise gives one empty piece.
    const std::size_t comma = all.find(U',', start);
    const std::size_t end = comma == std::u32string_view::npos ? all.size() : comma;
    out.push_back(text::to_utf8(trim(all.substr(start, end - start))));
    if (comma == std::u32string_view::npos)
      return out;
    start = comma + 1;
  }
}

// Folds only ASCII capitals, so the second argument must already be lower case. Comparing the
// lengths first keeps the index valid for both texts.
bool equals_folded(std::u32string_view word, std::string_view lower) {
  if (word.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char32_t c = word[i];
    if (c >= U'A' && c <= U'Z')
      c = c - U'A' + U'a';
    if (c != static_cast<unsigned char>(lower[i]))
      return false;
  }
  return true;
}

// Words may come in any order or be repeated, since each one just sets its bit. Unknown words add
// nothing, so "Bold italic" sets two bits while "none" gives 0.
std::uint8_t font_style_bits(const std::string& words) {
  const std::u32string chars = text::to_chars(words);
  std::uint8_t bits = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (text::is_white_space(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    // The character at i is not white space, so j ends at least one past i and the outer loop
    // always advances.
    while (j < chars.size() && !text::is_white_space(chars[j]))
      ++j;
    const std::u32string_view word(chars.data() + i, j - i);
    if (equals_folded(word, "bold"))
      bits |= FONT_STYLE_BOLD;
    else if (equals_folded(word, "italic"))
      bits |= FONT_STYLE_ITALIC;
    else if (equals_folded(word, "underline"))
      bits |= FONT_STYLE_UNDERLINE;
    else if (equals_folded(word, "strikethrough"))
      bits |= FONT_STYLE_STRIKETHROUGH;
    i = j;
  }
  return bits;
}

// A missing member, one that is not a string and text that from_hex rejects all give no colour, so
// one bad value does not fail the whole theme.
std::optional<Color> color_member(const json::Value& source, const char* key) {
  const std::string* s = string_member(source, key);
  if (!s)
    return std::nullopt;
  auto c = Color::from_hex(*s);
  return c ? std::optional<Color>(*c) : std::nullopt; // a bad rule colour is dropped
}

// Every element gives exactly one rule.
TokenColorRule read_rule(const json::Value& element) {
  TokenColorRule rule;
  const bool is_object = element.is_object();
  const json::Value* scope = is_object ? member(element, "scope") : nullptr;
  if (scope && scope->is_string()) {
    rule.scope = split_scope(scope->get_ref<const std::string&>());
  } else if (scope && scope->is_array()) {
    // Array entries are taken as written, without splitting at commas or trimming. Entries that
    // are not strings are skipped, so the scope list can end up empty.
    for (const auto& s : *scope)
      if (s.is_string())
        rule.scope.push_back(s.get<std::string>());
  } else {
    // A rule without a usable scope gets one empty scope, not an empty list.
    rule.scope.emplace_back();
  }
  const json::Value* settings = is_object ? member(element, "settings") : nullptr;
  // Without a settings member the colours and style are read from the rule itself. A settings
  // member that is present but not an object gives neither.
  const json::Value& source = settings ? *settings : element;
  if (source.is_object()) {
    rule.foreground = color_member(source, "foreground");
    rule.background = color_member(source, "background");
    if (const std::string* fs = string_member(source, "fontStyle"))
      rule.font_style = font_style_bits(*fs);
  }
  if (const std::string* name = is_object ? string_member(element, "name") : nullptr)
    rule.name = *name;
  return rule;
}

} // namespace

std::string_view ui_theme_text(UiTheme kind) {
  switch (kind) {
  case UiTheme::Light:
    return "vs";
  case UiTheme::Dark:
    return "vs-dark";
  case UiTheme::HighContrast:
    return "hc-black";
  case UiTheme::HighContrastLight:
    return "hc-light";
  }
  // Reached only if the value is none of the enumerators, for example after a cast from a number.
  return "vs-dark";
}

// JSON that is not an object still gives a usable theme named Untitled. For an object, only the
// colours section can make the result an error; a tokenColors member that is not an array is
// ignored.
std::expected<ColorTheme, ThemeError> ColorTheme::from_json(const json::Value& v) {
  ColorTheme theme;
  theme.name = "Untitled";
  if (!v.is_object())
    return theme;
  if (const std::string* name = string_member(v, "name"))
    theme.name = *name;
  theme.ui_theme = ui_theme_from_type(string_member(v, "type"));
  if (const json::Value* colors = member(v, "colors")) {
    auto decoded = WorkbenchColors::from_json_value(*colors);
    if (!decoded)
      return std::unexpected(ThemeError("failed to parse colors", std::move(decoded).error()));
    theme.workbench_colors = *decoded;
  }
  if (const json::Value* rules = member(v, "tokenColors"); rules && rules->is_array()) {
    theme.token_colors.reserve(rules->size());
    // Each array element adds one rule, even a malformed one, so rule positions match those in the
    // file.
    for (const auto& element : *rules)
      theme.token_colors.push_back(read_rule(element));
  }
  return theme;
}

// Wraps the parser's message in a ThemeError, so callers handle one error type for both bad JSON
// and bad colours.
std::expected<json::Value, ThemeError> parse_theme_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v)
    return std::unexpected(ThemeError("invalid JSON", v.error().message()));
  return std::move(*v);
}

// Parsing comes first, and its error is passed on unchanged. ThemeRegistry::set_active uses only
// success or failure and drops the details.
std::expected<ColorTheme, ThemeError> read_theme(std::string_view text) {
  auto v = parse_theme_text(text);
  if (!v)
    return std::unexpected(std::move(v).error());
  return ColorTheme::from_json(*v);
}

} // namespace tarn::theme
