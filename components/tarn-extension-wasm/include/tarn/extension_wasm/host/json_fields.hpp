// Readers of one field of a compact JSON text, without parsing the text: the first place where
// "<key>": occurs, at any depth (also inside a string value), decides. Every mismatch is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::extension_wasm {

// The object value of the field, as its exact text from "{" to the matching "}" (braces inside
// strings count too).
std::optional<std::string> extract_json_object_field(std::string_view json, std::string_view key);
// The string value of the field with \\, \", \n, \r and \t decoded; other escapes stay as written.
std::optional<std::string> extract_json_string_field(std::string_view json, std::string_view key);

} // namespace tarn::extension_wasm
