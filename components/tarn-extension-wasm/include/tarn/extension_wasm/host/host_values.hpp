// Small builders and readers of host-function values, and the log forms of guest text, shared by
// the host code of the window, progress, task, environment, command, editor, decoration and
// language groups.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/wasm/canonical_abi.hpp"

namespace tarn::extension_wasm::hv {

using wasm::Value;
using Args = std::vector<Value>;

inline constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

inline Value nothing() {
  return Value{};
}
inline Value u64(std::uint64_t x) {
  Value v;
  v.u = x;
  return v;
}
// result<T, string> from an answer of the host state.
template <class T, class F> Value result(const std::expected<T, std::string>& r, F&& lower) {
  Value v;
  if (r) {
    v.items.push_back(lower(*r));
  } else {
    v.u = 1;
    v.items.push_back(wasm::make_string(r.error()));
  }
  return v;
}
inline Value result(const std::expected<void, std::string>& r) {
  Value v;
  if (!r) {
    v.u = 1;
    v.items.push_back(wasm::make_string(r.error()));
  }
  return v;
}
inline Value ok_unit() {
  return Value{};
}
inline Value ok_u64(std::uint64_t x) {
  Value v;
  v.items.push_back(u64(x));
  return v;
}
inline Value opt_string(const std::optional<std::string>& s) {
  return s ? wasm::make_some(wasm::make_string(*s)) : wasm::make_none();
}
inline std::optional<std::string> read_opt_string(Value& v) {
  if (v.u == 0)
    return std::nullopt;
  return std::move(v.items.at(0).s);
}
inline std::vector<std::string> read_strings(Value& v) {
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (auto& s : v.items)
    out.push_back(std::move(s.s));
  return out;
}
inline Value string_list(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (auto& s : items)
    out.push_back(wasm::make_string(s));
  return wasm::make_list(std::move(out));
}

// The text in debug notation (text::debug_quote): in double quotes, with quotes, backslashes,
// control and unprintable characters escaped ("\n", "\r", "\t", "\0", otherwise "\u{hex}").
std::string debug_text(std::string_view text);
// "None", or "Some(" + debug_text + ")".
std::string option_form(const std::optional<std::string>& text);
// Guest text for a log record: unchanged, or in debug form when it holds a control character, so
// one record stays one line.
std::string log_text(std::string_view text);

} // namespace tarn::extension_wasm::hv
