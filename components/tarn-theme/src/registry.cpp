// Theme registry, theme lookup by id, the theme list and the theme payload.
#include "tarn/theme/registry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <random>

#include "tarn/read_file.hpp"
#include "tarn/theme/builtin_themes.hpp"
#include "tarn/utf8.hpp"

namespace tarn::theme {

namespace {

// Keeps the built-in and user themes, resolves a theme by name or id and flattens it into a
// payload of hex strings. A request by id is matched against the lower-cased theme names,
// activated through set_active and then converted by theme_to_payload. A user theme is read from
// its file when first activated and is kept in memory for later calls. The active name changes
// only after a theme has been found and, if needed, read successfully, so a failed request leaves
// the previous one in place. The hash functions scramble text with a random seed, using the bit
// mixer below.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Decides by exact, case-sensitive name, so listing themes never has to open a theme file. A name
// not tested here gets the dark text, which is how Default Dark Modern receives its kind.
std::string_view list_kind(std::string_view name) {
  if (name == "Default Light Modern")
    return ui_theme_text(UiTheme::Light);
  if (name == "Default High Contrast")
    return ui_theme_text(UiTheme::HighContrast);
  if (name == "Default High Contrast Light")
    return ui_theme_text(UiTheme::HighContrastLight);
  return ui_theme_text(UiTheme::Dark);
}

} // namespace

// The order of the four pushes matters: the first theme becomes the active one, and theme_names
// reports them in this order ahead of the user themes.
ThemeRegistry::ThemeRegistry() {
  builtin_themes_.reserve(4);
  builtin_themes_.push_back(default_dark_modern());
  builtin_themes_.push_back(default_light_modern());
  builtin_themes_.push_back(default_high_contrast());
  builtin_themes_.push_back(default_high_contrast_light());
  active_theme_ = builtin_themes_.front().name;
}

// The views point into names owned by the registry, so they must not outlive it or a change to its
// theme lists. Built-in names come first, which lets them win when a search stops at the first
// match.
std::vector<std::string_view> ThemeRegistry::theme_names() const {
  std::vector<std::string_view> names;
  names.reserve(builtin_themes_.size() + user_themes_.size());
  for (const auto& t : builtin_themes_)
    names.push_back(t.name);
  for (const auto& u : user_themes_)
    names.push_back(u.name);
  return names;
}

// Searches the built-in themes, then user themes already loaded, then the user entries whose file
// still has to be read. A built-in theme therefore hides a user theme of the same name. The
// returned pointer refers to a theme owned by the registry, and null means the active theme is
// unchanged.
const ColorTheme* ThemeRegistry::set_active(std::string_view name) {
  for (const auto& t : builtin_themes_)
    if (t.name == name) {
      active_theme_ = std::string(name);
      return &t;
    }
  // A theme found here is returned from memory, so later edits to its file are not picked up by
  // this call.
  if (auto it = loaded_user_themes_.find(std::string(name)); it != loaded_user_themes_.end()) {
    active_theme_ = std::string(name);
    return &it->second;
  }
  auto entry = std::find_if(user_themes_.begin(), user_themes_.end(),
                            [&](const UserThemeEntry& e) { return e.name == name; });
  if (entry == user_themes_.end())
    return nullptr;
  // Why a user theme failed is not reported: the caller only learns that none was found.
  auto bytes = read_whole_file(entry->path);
  // The bytes must be valid UTF-8 before they reach the JSON reader. An unreadable file and badly
  // encoded text both end here, before any state has changed.
  if (!bytes || !valid_utf8(*bytes))
    return nullptr;
  auto theme = read_theme(*bytes);
  if (!theme)
    return nullptr;
  // The key is the entry's name, not the name inside the file, which may differ. Later lookups use
  // the entry's name, so keying by the file's own name would miss the stored theme.
  auto [it, inserted] = loaded_user_themes_.insert_or_assign(entry->name, std::move(*theme));
  active_theme_ = std::string(name);
  return &it->second;
}

// Each default-constructed hasher gets its own seed. The key is set up once for the process, and
// the step is per thread, so counting needs no lock. Because the step is raised before use, the
// first hasher on a thread is seeded from key + 1.
SeededTextHash::SeededTextHash() {
  // A process-wide random key, stepped for every map.
  static std::uint64_t key = [] {
    std::random_device rd;
    // The cast has to come before the shift: random_device yields an unsigned int, and shifting a
    // 32-bit value by 32 is undefined. The two draws supply the upper and lower halves of the key.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static thread_local std::uint64_t step = 0;
  seed_ = mix(key + ++step);
}

// Equal texts give equal hashes only under the same seed, so a hash value means nothing to a
// hasher with another seed and should not be stored.
std::size_t SeededTextHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(mix(std::hash<std::string_view>{}(s) ^ seed_));
}

// Lower-cases by full Unicode rules, so the result may differ in length from the input.
std::string lower_case_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Writes the words in table order whatever order they had in the theme file, so bold and underline
// together give "bold underline". Zero gives no value at all, which keeps "no style stated" apart
// from a text.
std::optional<std::string> font_style_text(std::uint8_t bits) {
  if (bits == 0)
    return std::nullopt;
  std::string out;
  const std::pair<std::uint8_t, std::string_view> words[] = {
      {FONT_STYLE_BOLD, "bold"},
      {FONT_STYLE_ITALIC, "italic"},
      {FONT_STYLE_UNDERLINE, "underline"},
      {FONT_STYLE_STRIKETHROUGH, "strikethrough"},
  };
  for (const auto& [bit, word] : words)
    if (bits & bit) {
      if (!out.empty())
        out += ' ';
      out += word;
    }
  return out;
}

// Carries over the scopes, foreground and font style of each rule, in the theme's own order.
// Workbench slots without a colour are left out of the map instead of being sent as empty text.
ThemePayload theme_to_payload(const ColorTheme& theme) {
  ThemePayload p;
  for (std::size_t i = 0; i < kWorkbenchColorCount; ++i)
    if (const auto& c = theme.workbench_colors.at(i))
      p.workbench_colors.emplace(std::string(kWorkbenchColorKeys[i]), c->to_hex());
  p.token_colors.reserve(theme.token_colors.size());
  for (const auto& rule : theme.token_colors) {
    TokenColorPayload t;
    t.scope = rule.scope;
    if (rule.foreground)
      t.settings.foreground = rule.foreground->to_hex();
    t.settings.font_style = font_style_text(rule.font_style);
    p.token_colors.push_back(std::move(t));
  }
  return p;
}

// Looking up a payload also makes that theme the active one. The id default-light-modern becomes
// "default light modern" and is compared with the lower-cased names. The id itself is not
// lower-cased, so capitals in it prevent a match. The two error texts separate an unknown id from
// a known theme that could not be loaded.
std::expected<ThemePayload, std::string> theme_payload_for_id(ThemeRegistry& registry,
                                                              std::string_view id) {
  std::string wanted(id);
  std::replace(wanted.begin(), wanted.end(), '-', ' ');
  std::optional<std::string> match;
  for (auto name : registry.theme_names())
    if (lower_case_full(name) == wanted) {
      match = std::string(name);
      break;
    }
  if (!match)
    return std::unexpected("theme not found: " + std::string(id));
  const ColorTheme* theme = registry.set_active(*match);
  if (!theme)
    return std::unexpected("failed to load theme: " + *match);
  return theme_to_payload(*theme);
}

// Forms ids in the opposite direction to theme_payload_for_id, from name to lower case to hyphens,
// so a change to one needs the same change in the other.
std::vector<ThemeListEntry> theme_list(const ThemeRegistry& registry) {
  std::vector<ThemeListEntry> entries;
  for (auto name : registry.theme_names()) {
    std::string id = lower_case_full(name);
    std::replace(id.begin(), id.end(), ' ', '-');
    entries.push_back({std::move(id), std::string(name), std::string(list_kind(name))});
  }
  // Labels compare byte by byte, so capitals sort before small letters. The stable sort leaves
  // equal labels in registry order, with a built-in theme ahead of a user theme.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const ThemeListEntry& a, const ThemeListEntry& b) { return a.label < b.label; });
  return entries;
}

} // namespace tarn::theme
