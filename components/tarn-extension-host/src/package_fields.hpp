// The members of an extension's package.json that discovery uses, read in one pass over the text
// without building the rest of it. A manifest then costs what it gives (a few strings, the
// activation events, the contribution point names), not a tree many times its size. The text is
// accepted and refused exactly as the JSON reader's parse() would (same syntax errors, positions
// and depth limit), and the members read as they would from the parsed value: a repeated key
// keeps its last value, and a member of the wrong type counts as absent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/read.hpp"

namespace tarn::extension_host {

struct PackageFields {
  std::optional<std::string> name;
  std::optional<std::string> publisher;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::optional<std::string> main;
  std::optional<std::string> browser;
  std::vector<std::string> activation_events; // the string elements, in order
  std::vector<std::string> contributes_keys;  // in ascending byte order, each once
};

std::expected<PackageFields, json::TextError> read_package_fields(std::string_view text);

} // namespace tarn::extension_host
