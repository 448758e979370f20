// WindowState reading, writing and the monitor visibility test.
#include "tarn/db/window_state.hpp"

#include <array>
#include <limits>
#include <map>

#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"
#include "tarn/json/write.hpp"

namespace tarn::db {
namespace {

// Counts the members of the top-level object by name, so that a key given twice (which the
// value tree folds into one) is seen.
struct TopLevelKeys : nlohmann::json_sax<json::Value> {
  std::map<std::string, int> counts;
  // Objects and arrays both raise it, so key counts names only in the outermost object:
  // {"x":1,"a":{"x":2}} gives x a count of 1.
  int depth = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1)
      ++counts[k];
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // Returning false makes sax_parse fail; the other callbacks return true to keep the parser
  // going.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// Gives nullopt for a number outside T's range and for anything not held as an integer, floats
// with whole values included. The unsigned test comes first because nlohmann's is_number_integer
// is true for unsigned values as well.
template <class T> std::optional<T> integer_in_range(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // nlohmann's parser holds non-negative integers as unsigned, so what arrives here is negative
    // and only the lower limit matters: -1 is below 0 and is refused for an unsigned T.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  return std::nullopt;
}

// Expects non-null pointers in the order x, y, width, height, maximized. One unsuitable field
// rejects the whole state, so no half-filled WindowState gets out.
std::optional<WindowState> from_fields(const std::array<const json::Value*, 5>& f) {
  WindowState s;
  auto x = integer_in_range<std::int32_t>(*f[0]);
  auto y = integer_in_range<std::int32_t>(*f[1]);
  auto w = integer_in_range<std::uint32_t>(*f[2]);
  auto h = integer_in_range<std::uint32_t>(*f[3]);
  if (!x || !y || !w || !h || !f[4]->is_boolean())
    return std::nullopt;
  s.x = *x;
  s.y = *y;
  s.width = *w;
  s.height = *h;
  s.maximized = f[4]->get<bool>();
  return s;
}

} // namespace

// Accepts an array of exactly five values in field order, or an object that has each of the five
// names exactly once. Other names in the object are ignored.
std::optional<WindowState> parse_window_state(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return std::nullopt;
  // The pointers in fields refer into this tree, so parsed has to live until from_fields returns.
  const json::Value& v = *parsed;
  std::array<const json::Value*, 5> fields{};
  if (v.is_array()) {
    if (v.size() != 5)
      return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i)
      fields[i] = &v[i];
    return from_fields(fields);
  }
  if (!v.is_object())
    return std::nullopt;
  TopLevelKeys keys;
  if (!json::Value::sax_parse(text.begin(), text.end(), &keys))
    return std::nullopt;
  static constexpr const char* kNames[] = {"x", "y", "width", "height", "maximized"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto it = keys.counts.find(kNames[i]);
    if (it == keys.counts.end() || it->second != 1)
      return std::nullopt;
    fields[i] = &v.at(kNames[i]);
  }
  return from_fields(fields);
}

// Writes the same names that parse_window_state looks up, so the two must change together.
std::string window_state_json(const WindowState& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("x").signed_int(s.x);
  w.key("y").signed_int(s.y);
  w.key("width").unsigned_int(s.width);
  w.key("height").unsigned_int(s.height);
  w.key("maximized").boolean(s.maximized);
  w.end_object();
  return out;
}

bool window_visible(const WindowState& s, std::span<const MonitorRect> monitors) {
  // Widened so that saved values near the limits cannot overflow; the width is read as signed.
  const std::int64_t x = s.x, y = s.y;
  const std::int64_t width = static_cast<std::int32_t>(s.width);
  for (const auto& m : monitors) {
    const std::int64_t left = m.left, top = m.top;
    const std::int64_t mw = static_cast<std::int32_t>(m.width);
    const std::int64_t mh = static_cast<std::int32_t>(m.height);
    // Asks for more than 100 units of horizontal overlap and a top edge near or inside the
    // monitor; the window's height plays no part. For a window 800 wide and a 1920 by 1080 monitor
    // at 0,0, x may run from -699 to 1819 and y from -49 to 1029.
    if (x + 100 < left + mw && x + width > left + 100 && top - 50 < y && y + 50 < top + mh)
      return true;
  }
  // Also the answer for an empty monitor list.
  return false;
}

} // namespace tarn::db
