// Requests the interface makes for extensions: open an outside address in the user's default
// application, the API namespaces offered to extensions, and the extension command registry.
#include <gio/gio.h>

#include <memory>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/extensions/api/command_registry.hpp"
#include "tarn/http/url.hpp"

namespace tarn::app::commands {
namespace {

// Hands the normalised address to the desktop's default handler for its scheme (GIO, no shell).
// Only web and mail addresses leave the program.
Reply open_external_url(Call& call) {
  const auto text = TARN_TRY(decode_arg_string(call, "url"));
  auto url = http::Url::parse(text);
  if (!url)
    return std::unexpected(std::string("invalid URL"));
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto")
    return std::unexpected("blocked scheme: " + url->scheme);
  const std::string href = url->href();
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(href.c_str(), nullptr, &error)) {
    std::string cause = error ? error->message : "no handler";
    if (error)
      g_error_free(error);
    return std::unexpected("failed to open URL: " + cause);
  }
  return reply_null();
}

Reply ext_api_get_namespaces(Call&) {
  return json_reply_string_list(
      {"window", "workspace", "commands", "languages", "debug", "tasks", "scm", "tests", "env"});
}

Reply ext_api_get_commands(Call& call) {
  auto registry = TARN_TRY(call.state<extension_api::CommandRegistry>("registry"));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& c : registry->list_commands()) {
    w.begin_object();
    w.key("id").string(c.id);
    w.end_object();
  }
  w.end_array();
  return out;
}

} // namespace

void register_ext_api(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<extension_api::CommandRegistry>());
  table.async("open_external_url", open_external_url);
  table.sync("ext_api_get_namespaces", ext_api_get_namespaces);
  table.sync("ext_api_get_commands", ext_api_get_commands);
}

} // namespace tarn::app::commands
