// Value-to-type conversions and the texts of their causes.
#include "tarn/json/convert.hpp"
#include "tarn/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarn::json {

// Turns parsed JSON values into C++ types, or into a cause text that says what was found and what
// was expected. The conversions look at the value's class first, then at its range, and hand back
// either the result or a cause built by invalid_type (wrong class) or invalid_value (right class,
// outside the range). Both word the found value through describe, which leaves floats to the
// function below; that one spells out NaN and infinities itself because write_float would give
// null. List and map conversions stop at the first bad element and return its cause without an
// index or key.
std::string describe_float(double d) {
  if (std::isnan(d))
    return "NaN";
  if (std::isinf(d))
    return d < 0 ? "-inf" : "inf";
  // The same layout as in written JSON: 2.0, 1.5, 1e-7, 1e+16.
  std::string out;
  write_float(out, d);
  return out;
}

// Scalars are shown with their content, a string in full; arrays and objects are named by kind
// alone, so their size and elements do not show.
std::string describe(const Value& v) {
  switch (v.type()) {
  case Value::value_t::null:
    return "null";
  case Value::value_t::boolean:
    return v.get<bool>() ? "boolean `true`" : "boolean `false`";
  case Value::value_t::number_unsigned:
    // Unsigned and negative integers are read through separate types: 18446744073709551615 would
    // come out as -1 through int64_t.
    return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  case Value::value_t::number_integer:
    return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  case Value::value_t::number_float:
    return "floating point `" + describe_float(v.get<double>()) + "`";
  case Value::value_t::string: {
    std::string out = "string \"";
    for (char c : v.get_ref<const std::string&>()) {
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Other control characters as \u{hex}.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
      }
    }
    out.push_back('"');
    return out;
  }
  case Value::value_t::array:
    return "sequence";
  case Value::value_t::object:
    return "map";
  default:
    return "null";
  }
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// For a value of the right class outside the range: 300 against "u8" gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> to_text(const Value& v) {
  if (!v.is_string())
    return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> to_bool(const Value& v) {
  if (!v.is_boolean())
    return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// `max` is inclusive. A negative integer is a value error, while a float is a type error even when
// it is whole, such as 2.0.
std::expected<std::uint64_t, std::string> to_unsigned(const Value& v, std::uint64_t max,
                                                      std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(invalid_value(v, expected));
    return n;
  }
  // is_number_integer() is also true for unsigned numbers, so this test must follow the unsigned
  // one; here it means a negative number.
  if (v.is_number_integer())
    return std::unexpected(invalid_value(v, expected));
  return std::unexpected(invalid_type(v, expected));
}

// The unsigned branch compares with `max` alone, so `min` must be 0 or less and `max` must not be
// negative.
std::expected<std::int64_t, std::string> to_signed(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned, since a number above INT64_MAX would turn negative if it were cast
    // first.
    if (n > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(v, expected));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max)
      return std::unexpected(invalid_value(v, expected));
    return n;
  }
  return std::unexpected(invalid_type(v, expected));
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
std::expected<double, std::string> to_double(const Value& v, std::string_view expected) {
  if (v.is_number_unsigned())
    return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer())
    return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float())
    return v.get<double>();
  return std::unexpected(invalid_type(v, expected));
}

std::expected<std::vector<std::string>, std::string> to_text_list(const Value& v) {
  if (!v.is_array())
    return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The cause describes the element, not the list: [1] gives "invalid type: integer `1`,
    // expected a string".
    if (!e.is_string())
      return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> to_bytes(const Value& v) {
  if (!v.is_array())
    return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The bound of 255 makes the narrowing below lossless; 256 or -1 in the list fails the whole
    // conversion.
    auto b = to_unsigned(e, 255, "u8");
    if (!b)
      return std::unexpected(b.error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

std::expected<std::unordered_map<std::string, std::string>, std::string>
to_text_map(const Value& v) {
  if (!v.is_object())
    return std::unexpected(invalid_type(v, "a map"));
  std::unordered_map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string())
      return std::unexpected(invalid_type(e, "a string"));
    // An object holds one value per key, so emplace has no duplicates to drop.
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

std::expected<std::unordered_map<std::string, std::uint32_t>, std::string>
to_u32_map(const Value& v) {
  if (!v.is_object())
    return std::unexpected(invalid_type(v, "a map"));
  std::unordered_map<std::string, std::uint32_t> out;
  for (const auto& [k, e] : v.items()) {
    // Values up to 4294967295 pass, so the cast to 32 bits keeps them whole.
    auto n = to_unsigned(e, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n)
      return std::unexpected(n.error());
    out.emplace(k, static_cast<std::uint32_t>(*n));
  }
  return out;
}

// Values may be of any class and are copied, so the map does not depend on `v` afterwards.
std::expected<std::unordered_map<std::string, Value>, std::string> to_json_map(const Value& v) {
  if (!v.is_object())
    return std::unexpected(invalid_type(v, "a map"));
  std::unordered_map<std::string, Value> out;
  for (const auto& [k, e] : v.items())
    out.emplace(k, e);
  return out;
}

} // namespace tarn::json
