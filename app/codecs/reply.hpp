// Reply helpers: render a result once, compactly, into the reply text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/app/call.hpp"
#include "tarn/json/value.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app {

inline Reply reply_null() { return std::string("null"); }
inline Reply reply_bool(bool b) { return std::string(b ? "true" : "false"); }
inline Reply reply_value(const json::Value& v) { return json::to_string(v); }
inline Reply reply_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  json::write_string(out, s);
  return out;
}
inline Reply reply_unsigned(std::uint64_t n) { return std::to_string(n); }

// Renders with a streaming writer: reply_with([&](json::Writer& w) { w.begin_object()...; }).
template <class F> Reply reply_with(F&& render) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  render(w);
  return out;
}

Reply json_reply_string_list(const std::vector<std::string>& items);
// A byte string as a JSON array of numbers 0 to 255.
Reply reply_bytes(std::string_view bytes);
inline Reply reply_bytes(std::span<const std::uint8_t> bytes) {
  return reply_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Array of two-element string arrays.
void write_string_pair(json::Writer& w, const std::string& first, const std::string& second);
void write_string_pairs(json::Writer& w,
                        const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace tarn::app
