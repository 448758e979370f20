// Reading JSON text into a Value, with the exact syntax error texts and their
// " at line L column C" positions; at most 127 nested arrays and objects.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tarn/json/value.hpp"

namespace tarn::json {

struct TextError {
  std::string cause;       // "expected value", "trailing characters", "missing field `x`", ...
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes from the line's start up to and including the failing byte
  // "{cause} at line {line} column {column}"
  std::string message() const;
};

// One JSON value; objects keep the last value of a key given twice.
std::expected<Value, TextError> parse(std::string_view text);

} // namespace tarn::json
