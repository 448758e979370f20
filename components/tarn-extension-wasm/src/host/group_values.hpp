// Small builders and readers of lifted values shared by the host-function group files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"

namespace tarn::extension_wasm::values {

using wasm::Value;
using Args = std::vector<Value>;

// `u` 0 and no items, the same form as ok() without a payload.
inline Value unit() {
  return Value{};
}
// result ok, with or without a payload
inline Value ok(std::optional<Value> payload = std::nullopt) {
  Value r;
  if (payload)
    r.items.push_back(std::move(*payload));
  return r;
}
// `u` selects the case of a result: 0 is ok, 1 is the error with its text as the only item.
inline Value err(std::string text) {
  Value r;
  r.u = 1;
  r.items.push_back(wasm::make_string(std::move(text)));
  return r;
}
inline Value u64(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}
inline Value opt_string(std::optional<std::string> s) {
  return s ? wasm::make_some(wasm::make_string(std::move(*s))) : wasm::make_none();
}
// Moves the string out, so a second read of the same value no longer finds the text. A set `u`
// without an item also counts as none.
inline std::optional<std::string> take_opt_string(Value& v) {
  if (v.u == 0 || v.items.empty())
    return std::nullopt;
  return std::move(v.items[0].s);
}
inline std::optional<std::uint64_t> opt_u64(const Value& v) {
  if (v.u == 0 || v.items.empty())
    return std::nullopt;
  return v.items[0].u;
}
// Keeps order and count; the items stay in `list` with their strings moved away.
inline std::vector<std::string> take_strings(Value& list) {
  std::vector<std::string> out;
  out.reserve(list.items.size());
  for (auto& item : list.items)
    out.push_back(std::move(item.s));
  return out;
}

} // namespace tarn::extension_wasm::values
