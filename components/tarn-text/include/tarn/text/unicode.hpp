// Character-level helpers shared by the text units: UTF-8 decoding (strict and lossy) and the
// character classes of words and white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarn/utf8.hpp"

namespace tarn::text {

// Replaces each maximal ill-formed UTF-8 subsequence by one U+FFFD.
inline std::string decode_utf8_lossy(std::string_view bytes) {
  return ::tarn::utf8_lossy(bytes);
}
inline bool is_valid_utf8(std::string_view bytes) {
  return ::tarn::valid_utf8(bytes);
}

// The scalar values of valid UTF-8 text (ill-formed bytes decode as U+FFFD one by one).
std::u32string to_chars(std::string_view text);
std::string to_utf8(std::u32string_view chars);

// Decodes the character at byte i (i < size): gives its byte length and sets `cp`. An ill-formed
// sequence decodes as U+FFFD over its maximal ill-formed subpart, as to_chars does.
std::size_t decode_char_at(std::string_view text, std::size_t i, char32_t& cp);

// Number of scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// Full Unicode lower-casing (root locale, special casings included).
std::string to_lower(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Valid UTF-8 text without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// The words of the text between runs of White_Space characters, in order; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// Alphabetic, or general category Nd, Nl or No, or '_'.
bool is_word_char(char32_t c);

} // namespace tarn::text
