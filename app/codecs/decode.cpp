// The argument decoders.
#include "codecs/decode.hpp"

#include <limits>

#include "tarn/json/convert.hpp"

namespace tarn::app {

// The key and command go in unescaped, between backticks. A cause must reach this function bare,
// because the decoders wrap it exactly once; a conversion that called this itself would produce
// the prefix twice.
std::string arg_rejection(std::string_view key, std::string_view command, std::string_view cause) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += cause;
  return out;
}

namespace {

// Gives just the cause. Both lookups still pass it through arg_rejection, so the final text names
// the command and key twice.
std::string bytes_cause(const Call& call, std::string_view key) {
  return "command " + call.command() + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// An absent key fails before the conversion runs, but a null member is handed to it, so the
// conversion decides whether null is acceptable.
template <class T, class Convert>
Decoded<T> required(const Call& call, std::string_view key, Convert&& convert) {
  return decode_arg_with<T>(call, key, std::forward<Convert>(convert));
}

// The conversion never sees null here: an absent or null member becomes an empty optional first. A
// present value of the wrong kind is still a rejection, not an empty optional.
template <class T, class Convert>
Decoded<std::optional<T>> optional(const Call& call, std::string_view key, Convert&& convert) {
  return decode_arg_opt_with<T>(call, key, std::forward<Convert>(convert));
}

// Builds a conversion for one unsigned width, using the largest T as the limit, for example 65535
// for std::uint16_t. The lambda keeps `expected` as a view, so the text behind it must outlive the
// lambda; the callers here pass string literals.
template <class T> auto unsigned_rule(std::string_view expected) {
  return [expected](const json::Value& v) -> std::expected<T, std::string> {
    auto n = json::to_unsigned(v, std::numeric_limits<T>::max(), expected);
    if (!n)
      return std::unexpected(n.error());
    // The narrowing cast relies on json::to_unsigned having held the number to the limit passed
    // above.
    return static_cast<T>(*n);
  };
}

} // namespace

// Returns a pointer to the member inside the payload, not a copy, so it must not be kept longer
// than the call's payload.
Decoded<const json::Value*> require_arg(const Call& call, std::string_view key) {
  // Tested before the object lookup so that a bytes payload gets its own cause instead of being
  // reported as a missing key.
  if (call.bytes_payload())
    return std::unexpected(arg_rejection(key, call.command(), bytes_cause(call, key)));
  const auto& p = call.payload();
  if (p.is_object()) {
    const auto& obj = p.get_ref<const json::Object&>();
    if (auto it = obj.find(std::string(key)); it != obj.end())
      return &it->second;
  }
  // Reached both when the object lacks the key and when the payload is not an object at all; the
  // two cases give the same text.
  return std::unexpected(arg_rejection(
      key, call.command(), "command " + call.command() + " missing required key " + std::string(key)));
}

Decoded<const json::Value*> optional_arg(const Call& call, std::string_view key) {
  // Optional covers a missing member, not the wrong kind of payload: a bytes payload is rejected
  // here just as in require_arg.
  if (call.bytes_payload())
    return std::unexpected(arg_rejection(key, call.command(), bytes_cause(call, key)));
  const auto& p = call.payload();
  if (p.is_object()) {
    const auto& obj = p.get_ref<const json::Object&>();
    if (auto it = obj.find(std::string(key)); it != obj.end() && !it->second.is_null())
      return &it->second;
  }
  // A null pointer is a success meaning no value. A payload that is not an object ends here too,
  // so it counts as having no arguments.
  return nullptr;
}

Decoded<std::string> decode_arg_string(const Call& call, std::string_view key) {
  return required<std::string>(call, key, json::to_text);
}
Decoded<std::optional<std::string>> decode_arg_opt_string(const Call& call, std::string_view key) {
  return optional<std::string>(call, key, json::to_text);
}
Decoded<bool> decode_arg_bool(const Call& call, std::string_view key) {
  return required<bool>(call, key, json::to_bool);
}
Decoded<std::optional<bool>> decode_arg_opt_bool(const Call& call, std::string_view key) {
  return optional<bool>(call, key, json::to_bool);
}
Decoded<std::uint16_t> decode_arg_u16(const Call& call, std::string_view key) {
  return required<std::uint16_t>(call, key, unsigned_rule<std::uint16_t>("u16"));
}
Decoded<std::optional<std::uint16_t>> decode_arg_opt_u16(const Call& call, std::string_view key) {
  return optional<std::uint16_t>(call, key, unsigned_rule<std::uint16_t>("u16"));
}
Decoded<std::uint32_t> decode_arg_u32(const Call& call, std::string_view key) {
  return required<std::uint32_t>(call, key, unsigned_rule<std::uint32_t>("u32"));
}
// TermHandle is an alias of std::uint32_t, so the result has the same type and a bad handle is
// reported as a bad u32.
Decoded<TermHandle> decode_arg_handle(const Call& call, std::string_view key) {
  return decode_arg_u32(call, key);
}
Decoded<std::optional<std::uint32_t>> decode_arg_opt_u32(const Call& call, std::string_view key) {
  return optional<std::uint32_t>(call, key, unsigned_rule<std::uint32_t>("u32"));
}
Decoded<std::uint64_t> decode_arg_u64(const Call& call, std::string_view key) {
  return required<std::uint64_t>(call, key, unsigned_rule<std::uint64_t>("u64"));
}
Decoded<std::optional<std::uint64_t>> decode_arg_opt_u64(const Call& call, std::string_view key) {
  return optional<std::uint64_t>(call, key, unsigned_rule<std::uint64_t>("u64"));
}
// The limit follows the platform's std::size_t, so the accepted range differs between 32-bit and
// 64-bit builds, while the error label stays "usize".
Decoded<std::size_t> decode_arg_usize(const Call& call, std::string_view key) {
  return required<std::size_t>(call, key, unsigned_rule<std::size_t>("usize"));
}
Decoded<std::optional<std::size_t>> decode_arg_opt_usize(const Call& call, std::string_view key) {
  return optional<std::size_t>(call, key, unsigned_rule<std::size_t>("usize"));
}
Decoded<std::int32_t> decode_arg_i32(const Call& call, std::string_view key) {
  // The signed counterpart of unsigned_rule, with both bounds given: -2147483648 to 2147483647.
  // Although the return type is spelled Decoded, the error here is the bare cause, which
  // decode_arg_with wraps afterwards.
  return required<std::int32_t>(call, key, [](const json::Value& v) -> Decoded<std::int32_t> {
    auto n = json::to_signed(v, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), "i32");
    if (!n)
      return std::unexpected(n.error());
    return static_cast<std::int32_t>(*n);
  });
}
Decoded<std::vector<std::string>> decode_arg_string_list(const Call& call, std::string_view key) {
  return required<std::vector<std::string>>(call, key, json::to_text_list);
}
Decoded<std::optional<std::vector<std::string>>> decode_arg_opt_string_list(const Call& call,
                                                                            std::string_view key) {
  return optional<std::vector<std::string>>(call, key, json::to_text_list);
}
Decoded<std::vector<std::uint8_t>> decode_arg_bytes(const Call& call, std::string_view key) {
  return required<std::vector<std::uint8_t>>(call, key, json::to_bytes);
}
Decoded<std::unordered_map<std::string, std::string>> decode_arg_string_map(const Call& call,
                                                                            std::string_view key) {
  return required<std::unordered_map<std::string, std::string>>(call, key, json::to_text_map);
}
Decoded<std::optional<std::unordered_map<std::string, std::string>>>
decode_arg_opt_string_map(const Call& call, std::string_view key) {
  return optional<std::unordered_map<std::string, std::string>>(call, key, json::to_text_map);
}
Decoded<std::optional<std::unordered_map<std::string, std::uint32_t>>>
decode_arg_opt_u32_map(const Call& call, std::string_view key) {
  return optional<std::unordered_map<std::string, std::uint32_t>>(call, key, json::to_u32_map);
}
Decoded<std::unordered_map<std::string, json::Value>> decode_arg_json_map(const Call& call,
                                                                          std::string_view key) {
  return required<std::unordered_map<std::string, json::Value>>(call, key, json::to_json_map);
}
// Runs no conversion, so a null member succeeds and yields a JSON null; an absent key or a bytes
// payload fails. The value is copied out of the payload.
Decoded<json::Value> decode_arg_json(const Call& call, std::string_view key) {
  auto v = TARN_TRY(require_arg(call, key));
  return *v;
}
// Absent and null both give an empty optional, so a caller that must tell them apart cannot use
// this decoder.
Decoded<std::optional<json::Value>> decode_arg_opt_json(const Call& call, std::string_view key) {
  auto v = TARN_TRY(optional_arg(call, key));
  // This tests the pointer, not the JSON value, so a member holding false, 0 or an empty string
  // still counts as present.
  if (!v)
    return std::optional<json::Value>{};
  return std::optional<json::Value>(*v);
}

} // namespace tarn::app
