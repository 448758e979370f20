/*
 * Reads single arguments out of a tool call's JSON. Each reader finds its key through one shared
 * lookup and then checks the type. A missing key, a value of another type and arguments that are
 * no object all end alike, in an empty string, an empty list, false or no value, so callers can't
 * tell an absent argument from a mistyped one.
 */
#include "tarn/agent/tool_args.hpp"

#include <limits>

namespace tarn::agent {

namespace {

const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  const auto& o = args.get_ref<const json::Object&>();
  auto it = o.find(std::string(key));
  // The pointer aims into args, so it is good only while args lives unchanged.
  return it == o.end() ? nullptr : &it->second;
}

} // namespace

std::string arg_text(const json::Value& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint64_t> arg_count(const json::Value& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v && v->is_number_unsigned())
    return v->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> arg_id(const json::Value& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v && v->is_number_integer() && !v->is_number_unsigned())
    return v->get<std::int64_t>();
  // An unsigned value must fit the signed type: 9223372036854775807 is returned,
  // 9223372036854775808 gives no value instead of turning negative.
  if (v && v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

std::optional<double> arg_number(const json::Value& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v && v->is_number())
    return v->get<double>();
  return std::nullopt;
}

bool arg_flag(const json::Value& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> arg_texts(const json::Value& args, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = member(args, key);
  if (!v || !v->is_array())
    return out;
  for (const auto& e : v->get_ref<const json::Array&>())
    if (e.is_string())
      out.push_back(e.get<std::string>());
  return out;
}

} // namespace tarn::agent
