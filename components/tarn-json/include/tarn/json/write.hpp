// JSON text output: compact and 2-space pretty forms, string escapes and the float layout that
// every reply, event payload and written file shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/json/value.hpp"

namespace tarn::json {

// Appends `s` as a quoted JSON string: \" \\ \b \t \n \f \r, other controls as \u00XX,
// everything else (solidus, U+007F, non-ASCII) copied as is.
void write_string(std::string& out, std::string_view s);

// Shortest round-trip digits; plain while the leading digit's exponent is in [-5, 15] (always with
// a fraction: "2.0"), otherwise "1e+16" / "1.5e-7"; -0.0 as "-0.0"; NaN and infinities as null.
void write_float(std::string& out, double v);

void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v, int indent_level = 0);

std::string to_string(const Value& v);        // compact
std::string to_pretty_string(const Value& v); // two spaces per level, "key": value

// Streaming writer for typed records: writes straight into one buffer, no intermediate tree.
// Handles the commas between members and elements.
class Writer {
public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k); // inside an object, before the member's value

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& unsigned_int(std::uint64_t n);
  Writer& signed_int(std::int64_t n);
  Writer& floating(double d);
  Writer& value(const Value& v); // free-form value, compact
  Writer& raw(std::string_view json_text); // already rendered JSON

  std::string& buffer() { return out_; }

private:
  void separate();
  std::string& out_;
  bool first_ = true; // no member or element written yet at the current level
};

} // namespace tarn::json
