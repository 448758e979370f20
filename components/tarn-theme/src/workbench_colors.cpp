// Workbench colour decoding and writing.
#include "tarn/theme/workbench_colors.hpp"

#include <algorithm>

#include "tarn/json/convert.hpp"

namespace tarn::theme {

// JSON null is a success that holds an empty optional, while a wrong type or bad hex text is the
// error side. Callers therefore test the result first and can then copy the optional straight into
// a field.
std::expected<std::optional<Color>, std::string> read_optional_color(const json::Value& v) {
  if (v.is_null())
    return std::optional<Color>{};
  if (!v.is_string())
    return std::unexpected(json::invalid_type(v, "a string"));
  auto c = Color::from_hex(v.get_ref<const std::string&>());
  if (!c)
    return std::unexpected(c.error().message());
  return std::optional<Color>(*c);
}

WorkbenchColors::Decoded WorkbenchColors::from_json_value(const json::Value& v) {
  if (v.is_object())
    return from_json_object(v.get_ref<const json::Object&>());
  if (v.is_array())
    return from_json_array(v.get_ref<const json::Array&>());
  return std::unexpected(json::invalid_type(v, "struct WorkbenchColors"));
}

WorkbenchColors::Decoded WorkbenchColors::from_json_object(const json::Object& members) {
  WorkbenchColors colors;
  // The object's own order is ascending byte order of the keys; the first failure ends it.
  for (const auto& [key, value] : members) {
    const auto pos = field_for_key(key);
    if (!pos)
      continue; // unknown keys are dropped unexamined
    auto c = read_optional_color(value);
    if (!c)
      return std::unexpected(std::move(c).error());
    // A null value stores an empty optional here, so the field ends up unset, just as if its key
    // were absent.
    colors.entries_[*pos] = *c;
  }
  return colors;
}

WorkbenchColors::Decoded WorkbenchColors::from_json_array(const json::Array& elements) {
  WorkbenchColors colors;
  // Elements are matched to fields by position, and a short array leaves the remaining fields
  // unset. Decoding stops at the field count, so a bad colour within range is reported before the
  // excess length is.
  const std::size_t n = std::min(elements.size(), kWorkbenchColorCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = read_optional_color(elements[i]);
    if (!c)
      return std::unexpected(std::move(c).error());
    colors.entries_[i] = *c;
  }
  if (elements.size() > kWorkbenchColorCount)
    return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
  return colors;
}

std::size_t WorkbenchColors::count_set() const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    n += e.has_value();
  return n;
}

// Unset fields are written as null rather than left out, so the object has a member for every key
// and from_json_value reads it back to the same fields.
json::Value WorkbenchColors::write() const {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < kWorkbenchColorCount; ++i)
    out[std::string(kWorkbenchColorKeys[i])] =
        entries_[i] ? json::Value(entries_[i]->to_hex()) : json::Value(nullptr);
  return out;
}

} // namespace tarn::theme
