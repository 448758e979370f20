// Questions about a JSON object's text that a parsed value can no longer answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::json {

// The first key written twice among the members of a JSON object (unescaped), or nothing when
// every key is given once or the text is not one well-formed object.
std::optional<std::string> repeated_key(std::string_view object_text);

} // namespace tarn::json
