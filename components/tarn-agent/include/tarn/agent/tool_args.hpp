// Reading a tool call's arguments: each reader takes the decoded arguments value (normally an
// object; any other value finds no key) and gives the key's value by the common rules, with a
// fallback instead of an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/value.hpp"

namespace tarn::agent {

// The value when it is a string; otherwise "".
std::string arg_text(const json::Value& args, std::string_view key);
// A JSON integer of 0 or more; otherwise absent.
std::optional<std::uint64_t> arg_count(const json::Value& args, std::string_view key);
// A JSON integer that fits 64 signed bits; otherwise absent.
std::optional<std::int64_t> arg_id(const json::Value& args, std::string_view key);
// Any JSON number as a double; otherwise absent.
std::optional<double> arg_number(const json::Value& args, std::string_view key);
// True only for JSON true.
bool arg_flag(const json::Value& args, std::string_view key);
// The string elements of an array, in order; anything else gives an empty list.
std::vector<std::string> arg_texts(const json::Value& args, std::string_view key);

} // namespace tarn::agent
