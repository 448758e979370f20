// Argument decoders: each reads one argument of a call by its key. A failure is the rejection text
// "invalid args `{key}` for command `{name}`: {cause}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/app/call.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::app {

struct ArgRequest {
  std::string_view command;
  std::string_view key;
  const Call& call;
};

template <class T> using Decoded = std::expected<T, std::string>;
using TermHandle = std::uint32_t;

// The rejection text for a cause.
std::string arg_rejection(std::string_view key, std::string_view command, std::string_view cause);

// Required lookup: the member's value (null included), or the rejection.
Decoded<const json::Value*> require_arg(const Call& call, std::string_view key);
// Optional lookup: the member's value when present and not null, nullptr otherwise.
Decoded<const json::Value*> optional_arg(const Call& call, std::string_view key);

Decoded<std::string> decode_arg_string(const Call& call, std::string_view key);
Decoded<std::optional<std::string>> decode_arg_opt_string(const Call& call, std::string_view key);
Decoded<bool> decode_arg_bool(const Call& call, std::string_view key);
Decoded<std::optional<bool>> decode_arg_opt_bool(const Call& call, std::string_view key);
Decoded<std::uint16_t> decode_arg_u16(const Call& call, std::string_view key);
Decoded<std::optional<std::uint16_t>> decode_arg_opt_u16(const Call& call, std::string_view key);
Decoded<std::uint32_t> decode_arg_u32(const Call& call, std::string_view key);
Decoded<TermHandle> decode_arg_handle(const Call& call, std::string_view key);
Decoded<std::optional<std::uint32_t>> decode_arg_opt_u32(const Call& call, std::string_view key);
Decoded<std::uint64_t> decode_arg_u64(const Call& call, std::string_view key);
Decoded<std::optional<std::uint64_t>> decode_arg_opt_u64(const Call& call, std::string_view key);
Decoded<std::size_t> decode_arg_usize(const Call& call, std::string_view key);
Decoded<std::optional<std::size_t>> decode_arg_opt_usize(const Call& call, std::string_view key);
Decoded<std::int32_t> decode_arg_i32(const Call& call, std::string_view key);
Decoded<std::vector<std::string>> decode_arg_string_list(const Call& call, std::string_view key);
Decoded<std::optional<std::vector<std::string>>> decode_arg_opt_string_list(const Call& call,
                                                                            std::string_view key);
Decoded<std::vector<std::uint8_t>> decode_arg_bytes(const Call& call, std::string_view key);
Decoded<std::unordered_map<std::string, std::string>> decode_arg_string_map(const Call& call,
                                                                            std::string_view key);
Decoded<std::optional<std::unordered_map<std::string, std::string>>>
decode_arg_opt_string_map(const Call& call, std::string_view key);
Decoded<std::optional<std::unordered_map<std::string, std::uint32_t>>>
decode_arg_opt_u32_map(const Call& call, std::string_view key);
Decoded<std::unordered_map<std::string, json::Value>> decode_arg_json_map(const Call& call,
                                                                          std::string_view key);
Decoded<json::Value> decode_arg_json(const Call& call, std::string_view key);
Decoded<std::optional<json::Value>> decode_arg_opt_json(const Call& call, std::string_view key);

// Decodes an argument with a caller-supplied conversion (cause text on failure). Used for the
// record arguments and for modules with argument types of their own.
template <class T, class Convert>
Decoded<T> decode_arg_with(const Call& call, std::string_view key, Convert&& convert) {
  auto v = TARN_TRY(require_arg(call, key));
  auto r = convert(*v);
  if (!r)
    return std::unexpected(arg_rejection(key, call.command(), r.error()));
  return std::move(*r);
}
template <class T, class Convert>
Decoded<std::optional<T>> decode_arg_opt_with(const Call& call, std::string_view key,
                                              Convert&& convert) {
  auto v = TARN_TRY(optional_arg(call, key));
  if (!v)
    return std::optional<T>{};
  auto r = convert(*v);
  if (!r)
    return std::unexpected(arg_rejection(key, call.command(), r.error()));
  return std::optional<T>(std::move(*r));
}

// An argument read from the payload's text when the call has it, so that a key given twice
// inside the member fails with "duplicate field `key`" as it was written (a parsed payload has
// already kept only one of them); otherwise, and for null, from the parsed value. `from_text`
// gives the value or the reader's cause.
template <class T, class FromText, class FromValue>
Decoded<T> decode_arg_from_text(const Call& call, std::string_view key, FromText&& from_text,
                                FromValue&& from_value) {
  if (!call.payload_text().empty()) {
    if (auto text = json::member_text(call.payload_text(), key); text && *text != "null") {
      std::expected<T, std::string> r = from_text(*text);
      if (!r)
        return std::unexpected(arg_rejection(key, call.command(), r.error()));
      return std::move(*r);
    }
  }
  return decode_arg_with<T>(call, key, std::forward<FromValue>(from_value));
}

// A record read by its member table from a member's text; the cause carries no position.
template <class T> std::expected<T, std::string> record_from_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r)
    return std::unexpected(std::move(r.error().cause));
  return std::move(*r);
}

// A record argument, read by its member table (from the text as above).
template <class T> Decoded<T> decode_arg_record(const Call& call, std::string_view key) {
  return decode_arg_from_text<T>(call, key, record_from_text<T>,
                                 [](const json::Value& v) { return json::from_value<T>(v); });
}

// An optional record argument: absent or null gives none; otherwise as decode_arg_record.
template <class T>
Decoded<std::optional<T>> decode_arg_opt_record(const Call& call, std::string_view key) {
  if (!call.payload_text().empty()) {
    if (auto text = json::member_text(call.payload_text(), key); text && *text != "null") {
      auto r = record_from_text<T>(*text);
      if (!r)
        return std::unexpected(arg_rejection(key, call.command(), r.error()));
      return std::optional<T>(std::move(*r));
    }
  }
  return decode_arg_opt_with<T>(call, key,
                                [](const json::Value& v) { return json::from_value<T>(v); });
}

} // namespace tarn::app
