// Theme commands: the theme list, a theme by id, and the two default themes as payloads. Every
// call builds what it needs afresh; no theme state outlives a call.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "codecs/theme_payload.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/theme/builtin_themes.hpp"
#include "tarn/theme/registry.hpp"

namespace tarn::app::commands {
namespace {

namespace th = tarn::theme;

Reply payload_reply(const th::ThemePayload& payload) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_theme_payload(w, payload);
  return out;
}

Reply theme_get(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "id"));
  th::ThemeRegistry registry;
  auto payload = th::theme_payload_for_id(registry, id);
  if (!payload)
    return std::unexpected(std::move(payload).error());
  return payload_reply(*payload);
}

Reply theme_list(Call&) {
  const th::ThemeRegistry registry;
  const auto entries = th::theme_list(registry);
  return reply_with([&](json::Writer& w) { write_theme_list(w, entries); });
}

Reply theme_get_default_dark(Call&) {
  return payload_reply(th::theme_to_payload(th::default_dark_modern()));
}

Reply theme_get_default_light(Call&) {
  return payload_reply(th::theme_to_payload(th::default_light_modern()));
}

} // namespace

void register_theme(CommandTable& table, App&) {
  table.sync("theme_get", theme_get);
  table.sync("theme_list", theme_list);
  table.sync("theme_get_default_dark", theme_get_default_dark);
  table.sync("theme_get_default_light", theme_get_default_light);
}

} // namespace tarn::app::commands
