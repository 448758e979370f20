// Token metadata: the 32-bit summary each scope-stack entry carries (language, standard token
// type, font style, foreground and background colour ids), the per-grammar scope-attribute cache
// that feeds it, and escape_regex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::textmate {

struct StyleAttributes;

// Puts a backslash before each of $ ( ) * + . ? [ \ ] ^ { | }.
std::string escape_regex(std::string_view text);

inline constexpr std::uint32_t kTokenTypeNotSet = 8;

// Bits 0-7 language, 8-9 standard token type, 10 balanced brackets, 11-14 font style,
// 15-23 foreground id, 24-31 background id.
class TokenMetadata {
public:
  static constexpr std::uint32_t kLanguageMax = 0xff;
  static constexpr std::uint32_t kForegroundMax = 0x1ff;
  static constexpr std::uint32_t kBackgroundMax = 0xff;

  constexpr TokenMetadata() = default;
  constexpr explicit TokenMetadata(std::uint32_t bits) : bits_(bits) {}
  // Packs fields; each is masked to its width (callers pass ids that fit, see fit_id).
  static constexpr TokenMetadata pack(std::uint32_t language, std::uint32_t token_type,
                                      bool balanced, std::uint32_t font_style,
                                      std::uint32_t foreground, std::uint32_t background) {
    return TokenMetadata((language & 0xff) | (token_type & 3) << 8 | (balanced ? 1u : 0u) << 10 |
                         (font_style & 15) << 11 | (foreground & 0x1ff) << 15 |
                         (background & 0xff) << 24);
  }

  constexpr std::uint32_t bits() const { return bits_; }
  constexpr std::uint32_t language_id() const { return bits_ & 0xff; }
  constexpr std::uint32_t token_type() const { return (bits_ >> 8) & 3; }
  constexpr bool balanced_brackets() const { return (bits_ >> 10) & 1; }
  constexpr std::uint32_t font_style() const { return (bits_ >> 11) & 15; }
  constexpr std::uint32_t foreground() const { return (bits_ >> 15) & 0x1ff; }
  constexpr std::uint32_t background() const { return bits_ >> 24; }
  friend constexpr bool operator==(TokenMetadata, TokenMetadata) = default;

  // The metadata of a pushed scope: the parent's fields overwritten by whatever the attributes
  // and the theme's style set. An id too wide for its field counts as not set.
  static TokenMetadata merge(TokenMetadata parent, std::uint32_t token_type,
                             std::uint32_t language_id, const StyleAttributes* style);
  // The base value of a grammar's bottom entry, from the theme's defaults and the root scope's
  // language id.
  static TokenMetadata base(std::int32_t default_font_style, std::uint32_t default_foreground,
                            std::uint32_t default_background, std::uint32_t language_id);

private:
  std::uint32_t bits_ = 0;
};

struct ScopeAttributes {
  std::uint32_t standard_token_type = kTokenTypeNotSet;
  std::uint32_t language_id = 0;
  friend bool operator==(const ScopeAttributes&, const ScopeAttributes&) = default;
};

// Hash for string-keyed maps that are searched with string views.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Per grammar: scope name -> attributes, computed once per name.
class ScopeAttributeCache {
public:
  ScopeAttributeCache(std::uint32_t initial_language_id,
                      std::unordered_map<std::string, std::uint32_t> embedded_languages);
  ScopeAttributes lookup(std::string_view scope_name) const;
  const ScopeAttributes& default_attributes() const { return default_; }

private:
  std::uint32_t embedded_language(std::string_view scope_name) const;

  ScopeAttributes default_;
  std::unordered_map<std::string, std::uint32_t> embedded_;
  std::size_t longest_embedded_ = 0;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, ScopeAttributes, TextHash, std::equal_to<>> cache_;
};

} // namespace tarn::textmate
