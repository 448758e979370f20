// Token metadata packing and the scope-attribute cache (embedded languages, standard token types).
#include "tarn/textmate/metadata.hpp"

#include "tarn/textmate/onig.hpp"
#include "tarn/textmate/theme/trie.hpp"

namespace tarn::textmate {

// Every character special outside a bracketed class gets a backslash, so "a.b" becomes "a\.b". The
// loop works on bytes, and since each byte of a multi-byte UTF-8 character is 0x80 or above, such
// characters pass through unsplit.
std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case '.':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
      out.push_back('\\');
      break;
    default:
      break;
    }
    out.push_back(c);
  }
  return out;
}

// Each field is taken from the new scope when that sets it and from the parent otherwise. A null
// style inherits font style and both colours, and the balanced-bracket flag comes from the parent
// in every case.
TokenMetadata TokenMetadata::merge(TokenMetadata parent, std::uint32_t token_type,
                                   std::uint32_t language_id, const StyleAttributes* style) {
  std::int32_t font_style = -1;
  std::uint32_t foreground = 0;
  std::uint32_t background = 0;
  if (style) {
    font_style = style->font_style;
    foreground = style->foreground;
    background = style->background;
  }
  // An id above the maximum counts as unset, like 0, and falls back to the parent.
  const std::uint32_t language =
      language_id != 0 && language_id <= kLanguageMax ? language_id : parent.language_id();
  const std::uint32_t type = token_type == kTokenTypeNotSet ? parent.token_type() : token_type;
  // Unlike a colour, a font style of 0 is a real value that clears the parent's; only -1 inherits.
  // The mask keeps the low four bits, so 19 would become 3.
  const std::uint32_t fs =
      font_style != -1 ? static_cast<std::uint32_t>(font_style) & 15 : parent.font_style();
  const std::uint32_t fg =
      foreground != 0 && foreground <= kForegroundMax ? foreground : parent.foreground();
  const std::uint32_t bg =
      background != 0 && background <= kBackgroundMax ? background : parent.background();
  return pack(language, type, parent.balanced_brackets(), fs, fg, bg);
}

// There is no parent to fall back on here, so unset or too large values become 0.
TokenMetadata TokenMetadata::base(std::int32_t default_font_style, std::uint32_t default_foreground,
                                  std::uint32_t default_background, std::uint32_t language_id) {
  const std::uint32_t fs =
      default_font_style == -1 ? 0 : static_cast<std::uint32_t>(default_font_style) & 15;
  return pack(language_id <= kLanguageMax ? language_id : 0, 0, false, fs,
              default_foreground <= kForegroundMax ? default_foreground : 0,
              default_background <= kBackgroundMax ? default_background : 0);
}

ScopeAttributeCache::ScopeAttributeCache(
    std::uint32_t initial_language_id,
    std::unordered_map<std::string, std::uint32_t> embedded_languages)
    : default_{kTokenTypeNotSet, initial_language_id}, embedded_(std::move(embedded_languages)) {
  // Reads the member, because the parameter has been moved from by now.
  for (const auto& [name, id] : embedded_)
    longest_embedded_ = std::max(longest_embedded_, name.size());
}

// The id of the longest listed scope that the name starts with, followed by its end or a ".".
std::uint32_t ScopeAttributeCache::embedded_language(std::string_view scope_name) const {
  if (embedded_.empty())
    return 0;
  std::string key;
  auto probe = [&](std::size_t len) -> const std::uint32_t* {
    // No listed name is this long, so the copy and the hash lookup are skipped.
    if (len > longest_embedded_)
      return nullptr;
    key.assign(scope_name.substr(0, len));
    auto it = embedded_.find(key);
    return it == embedded_.end() ? nullptr : &it->second;
  };
  if (auto* id = probe(scope_name.size()))
    return *id;
  // Prefixes are tried from the longest down: "a.b.c" probes itself, then "a.b", then "a". Testing
  // before the decrement stops the unsigned index at 0 without wrapping.
  for (std::size_t i = scope_name.size(); i-- > 0;)
    if (scope_name[i] == '.')
      if (auto* id = probe(i))
        return *id;
  return 0;
}

ScopeAttributes ScopeAttributeCache::lookup(std::string_view scope_name) const {
  static const onig::FixedRegex token_type(R"(\b(comment|string|regex|meta\.embedded)\b)");
  // Held while a missing entry is computed too, so threads asking for the same name compute it
  // once.
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(scope_name); it != cache_.end())
    return it->second;
  ScopeAttributes out;
  out.language_id = embedded_language(scope_name);
  thread_local auto region = onig::new_region();
  thread_local auto param = onig::new_match_param();
  out.standard_token_type = kTokenTypeNotSet;
  if (onig::search(token_type.get(), scope_name, 0, region.get(), param.get())) {
    const std::size_t b = static_cast<std::size_t>(region->beg[1]);
    // The leftmost match decides, and its first letter tells the alternatives apart:
    // "string.regex" gives 2. The default is "meta.embedded", which sets type 0, the one base()
    // starts with, instead of leaving it not set.
    switch (scope_name[b]) {
    case 'c':
      out.standard_token_type = 1;
      break;
    case 's':
      out.standard_token_type = 2;
      break;
    case 'r':
      out.standard_token_type = 3;
      break;
    default:
      out.standard_token_type = 0;
      break;
    }
  }
  cache_.emplace(std::string(scope_name), out);
  return out;
}

} // namespace tarn::textmate
