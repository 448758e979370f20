// JSON with comments: line and block comments and a comma before a closing bracket. Reading into a
// JSON value, indented writing, and an in-place editor that changes one member's value and keeps
// every other byte of the text. All of it works on texts in memory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/value.hpp"
#include "tarn/settings/error.hpp"

namespace tarn::settings {

// Blanks comments out: the opening marker is dropped, every other byte of a comment becomes a
// space (a closing "*/" two spaces), line feeds stay. Block comments do not nest. String literals
// are copied as they are.
std::string strip_jsonc_comments(std::string_view text);

// Copies the body and closing quote of the string literal whose body starts at `pos` into `out`;
// answers the position after the closing quote, or text.size() when the literal never closes.
std::size_t copy_string_literal(std::string_view text, std::size_t pos, std::string& out);

// Drops each comma (outside string literals) whose next byte other than white space is "]" or "}".
std::string strip_trailing_commas(std::string_view text);

// Reads JSON with comments into a value. Error: "failed to parse JSONC" with the reader's cause.
std::expected<json::Value, SettingsError> parse_jsonc(std::string_view text);

// Indented JSON: `indent` once per level, members in ascending name order, "[]" and "{}" for
// empty containers, no line feed at the end.
std::string format_json_pretty(const json::Value& value, std::string_view indent = "  ",
                               std::size_t level = 0);

// Sets the member at `path` to `value` and answers the whole new text. An empty path answers the
// value written by format_json_pretty. Otherwise the member is found by walking the path through
// the objects of the text: an existing member keeps its place and only its value is rewritten; a
// missing one is inserted into the innermost object that exists. Comments and all other bytes
// outside the edited span stay. Errors: the parse error, "path element '{}' is not an object", or
// "path has more than 127 elements" (deeper than JSON text is read).
inline constexpr std::size_t kMaxPathElements = 127;
std::expected<std::string, SettingsError>
modify_jsonc(std::string_view text, const std::vector<std::string>& path, const json::Value& value);

} // namespace tarn::settings
