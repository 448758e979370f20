// Conversions of one parsed JSON value to a typed value, with the causes every decoder and record
// reader shares: "invalid type: {unexpected}, expected {expected}",
// "invalid value: {unexpected}, expected {expected}" and the record causes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/json/value.hpp"

namespace tarn::json {

// {unexpected}: null, boolean `true`, integer `-1`, floating point `2.0`, string "a\"b",
// sequence, map.
std::string describe(const Value& v);
// The float part of a description: shortest digits, always with a fraction or an exponent.
std::string describe_float(double d);

std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
// The record causes: "missing field `key`", "duplicate field `key`" and
// "invalid length {n}, expected {expected}".
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);

// Each gives the value or the cause text.
std::expected<std::string, std::string> to_text(const Value& v);
std::expected<bool, std::string> to_bool(const Value& v);
// Unsigned integer not above `max`; `expected` names the type in causes ("u8", "u16", "u32",
// "u64", "usize").
std::expected<std::uint64_t, std::string> to_unsigned(const Value& v, std::uint64_t max,
                                                      std::string_view expected);
std::expected<std::int64_t, std::string> to_signed(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view expected);
// Any JSON number (a float member takes integers too).
std::expected<double, std::string> to_double(const Value& v, std::string_view expected = "f64");
std::expected<std::vector<std::string>, std::string> to_text_list(const Value& v);
std::expected<std::vector<std::uint8_t>, std::string> to_bytes(const Value& v);
std::expected<std::unordered_map<std::string, std::string>, std::string>
to_text_map(const Value& v);
std::expected<std::unordered_map<std::string, std::uint32_t>, std::string>
to_u32_map(const Value& v);
std::expected<std::unordered_map<std::string, Value>, std::string> to_json_map(const Value& v);

} // namespace tarn::json
