/*
 * Pulls single fields out of JSON text by searching it, without building a tree. value_start finds
 * the quoted key with its colon and skips the white space after it; the two extractors then check
 * the first character of the value and scan on to its end. A missing key, a value of another kind
 * and a value cut off by the end of the text all give nullopt.
 */
#include "tarn/extension_wasm/host/json_fields.hpp"

#include <cstdint>

namespace tarn::extension_wasm {
namespace {

// Length of the white-space character (Unicode White_Space) at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads as 0 past the end, so the comparisons below need no length checks of their own.
  const auto b = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
    return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0))
    return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) // U+1680
    return 3;
  // b(2) <= 0x8A also holds for the 0 read past the end, which is why the return tests the lower
  // bound 0x80 as well.
  if (c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) // U+2000-200A, 2028/9, 202F
    return b(2) >= 0x80 ? 3 : 0;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) // U+205F
    return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) // U+3000
    return 3;
  return 0;
}

// The index of the first character of the field's value, or npos.
std::size_t value_start(std::string_view json, std::string_view key) {
  // The colon has to follow the closing quote directly, and the first match in the text counts.
  // The key is put in as it stands, without escaping.
  std::string pattern = "\"";
  pattern.append(key);
  pattern += "\":";
  std::size_t i = json.find(pattern);
  if (i == std::string_view::npos)
    return i;
  i += pattern.size();
  while (i < json.size())
    if (std::size_t n = white_space_at(json, i))
      i += n;
    else
      break;
  return i;
}

} // namespace

std::optional<std::string> extract_json_object_field(std::string_view json, std::string_view key) {
  // For a missing key start is npos, which is never below the size, so one test covers both that
  // and a text ending after the colon.
  const std::size_t start = value_start(json, key);
  if (start >= json.size() || json[start] != '{')
    return std::nullopt;
  // For {"a":{"b":1}} the depth goes 1, 2, 1, 0, and the text up to the last brace is returned,
  // both outer braces included.
  std::size_t depth = 0;
  for (std::size_t i = start; i < json.size(); ++i) {
    if (json[i] == '{') {
      ++depth;
    } else if (json[i] == '}' && --depth == 0) {
      return std::string(json.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_string_field(std::string_view json, std::string_view key) {
  const std::size_t start = value_start(json, key);
  if (start >= json.size() || json[start] != '"')
    return std::nullopt;
  std::string out;
  for (std::size_t i = start + 1; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"')
      return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == json.size())
      return std::nullopt;
    switch (json[i]) {
    case '\\':
      out += '\\';
      break;
    case '"':
      out += '"';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    default:
      out += '\\';
      out += json[i]; // a lead byte; the rest of the character follows as plain bytes
    }
  }
  return std::nullopt;
}

} // namespace tarn::extension_wasm
