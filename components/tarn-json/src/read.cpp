// Interim reader: parses through nlohmann until the exact-error reader lands.
#include "tarn/json/read.hpp"

namespace tarn::json {

std::string TextError::message() const {
  return cause + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, TextError> parse(std::string_view text) {
  auto v = Value::parse(text, nullptr, false);
  if (v.is_discarded())
    return std::unexpected(TextError{"expected value", 1, 1});
  return v;
}

} // namespace tarn::json
