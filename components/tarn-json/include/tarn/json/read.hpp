// Reading JSON text into a Value, with the exact syntax error texts and their
// " at line L column C" positions; at most 127 nested arrays and objects.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/json/value.hpp"

namespace tarn::json {

struct TextError {
  std::string cause;      // "expected value", "trailing characters", "missing field `x`", ...
  std::size_t line = 0;   // from 1
  std::size_t column = 0; // bytes from the line's start up to and including the failing byte
  // "{cause} at line {line} column {column}"
  std::string message() const;
};

// How a "\u" escape that names half of a surrogate pair without its other half reads. Strict is
// the rule for the system's own files and callers; peers (language servers, debug adapters, MCP
// servers, DevTools, the bridges) write such escapes for strings cut mid-character, and one odd
// string must not lose their whole message, so their readers take it as U+FFFD.
enum class Surrogates { strict, lossy };

// One JSON value; objects keep the last value of a key given twice.
std::expected<Value, TextError> parse(std::string_view text,
                                      Surrogates surrogates = Surrogates::strict);

// The text of a member of a JSON object, as written (the last one of a key given twice), for
// readers that must see what a parsed value hides, such as a repeated key inside it. Nothing when
// the text is not one well-formed object or has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

} // namespace tarn::json
