// Framework plugin commands. Only the commands the page has a use for here are served; a
// granted command a plugin does not serve is answered "Command {} not found".
#include "tarn/app/plugins.hpp"

#include <gio/gio.h>

#include <atomic>
#include <string_view>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/dispatcher.hpp"
#include "tarn/app/window_commands.hpp"
#include "tarn/nul_text.hpp"

namespace tarn::app {

void Plugins::invoke(App& app, const GateVerdict& verdict, desktop::IncomingCall incoming) const {
  auto plugin = plugins_.find(verdict.plugin);
  if (plugin == plugins_.end())
    return incoming.responder.err("plugin " + verdict.plugin + " not found");
  auto command = plugin->second.find(verdict.command);
  if (command == plugin->second.end())
    return incoming.responder.err("Command " + verdict.command + " not found");
  Call call(app, std::move(incoming));
  answer(call.responder(), command->second(call));
}

namespace {

// The window a window command acts on: "label" when given, else the caller's own.
Decoded<std::string> target_window(Call& call) {
  auto label = TARN_TRY(decode_arg_opt_string(call, "label"));
  std::string name = label ? *label : call.webview();
  if (!call.app().desktop().has_window(name))
    return std::unexpected("window not found: " + name);
  return name;
}

template <class F> Reply on_window(Call& call, F&& op) {
  auto label = TARN_TRY(target_window(call));
  auto r = op(call.app().desktop(), label);
  if (!r)
    return std::unexpected(r.error());
  return reply_null();
}

Reply window_close(Call& c) {
  return on_window(c, [](desktop::Backend& d, const std::string& l) { return d.request_close(l); });
}
Reply window_minimize(Call& c) {
  return on_window(c, [](desktop::Backend& d, const std::string& l) { return d.minimize(l); });
}
Reply window_toggle_maximize(Call& c) {
  return on_window(c,
                   [](desktop::Backend& d, const std::string& l) { return d.toggle_maximize(l); });
}
Reply window_is_maximized(Call& c) {
  auto label = TARN_TRY(target_window(c));
  auto r = c.app().desktop().is_maximized(label);
  return r ? reply_bool(*r) : std::unexpected(r.error());
}
Reply window_is_visible(Call& c) {
  auto label = TARN_TRY(target_window(c));
  auto r = c.app().desktop().is_visible(label);
  return r ? reply_bool(*r) : std::unexpected(r.error());
}
Reply window_title(Call& c) {
  auto label = TARN_TRY(target_window(c));
  auto r = c.app().desktop().title(label);
  return r ? reply_string(*r) : std::unexpected(r.error());
}
Reply window_available_monitors(Call& c) {
  return monitors_json(c.app().desktop().monitors());
}
Reply window_get_all_windows(Call& c) {
  return json_reply_string_list(c.app().desktop().window_labels());
}

Reply app_version(Call&) {
  return reply_string(app_config().version);
}
Reply app_name(Call&) {
  return reply_string(app_config().product_name);
}
Reply app_identifier(Call&) {
  return reply_string(app_config().identifier);
}
Reply app_supports_multiple_windows(Call&) {
  return reply_bool(true);
}

std::atomic<std::uint64_t> g_next_listener{1};

// Pages receive every event already; listening only hands out an id for unlisten.
Reply event_listen(Call&) {
  return reply_unsigned(g_next_listener++);
}
Reply event_unlisten(Call&) {
  return reply_null();
}
Reply event_emit(Call& call) {
  auto name = TARN_TRY(decode_arg_string(call, "event"));
  auto payload = TARN_TRY(decode_arg_opt_json(call, "payload"));
  call.app().emit_event(name, payload ? *payload : json::Value(nullptr));
  return reply_null();
}
Reply event_emit_to(Call& call) {
  auto target = TARN_TRY(decode_arg_string(call, "target"));
  auto name = TARN_TRY(decode_arg_string(call, "event"));
  auto payload = TARN_TRY(decode_arg_opt_json(call, "payload"));
  call.app().emit_event_to(target, name, json::to_string(payload ? *payload : json::Value()));
  return reply_null();
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The allowed targets, ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ written out: the scheme, a word
// character, and one more character that is not a line break. std::regex would recurse once per
// character of the target and overflow the stack on a long one.
bool shell_open_allowed(std::string_view path) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!path.starts_with(scheme))
      continue;
    const auto rest = path.substr(scheme.size());
    if (rest.size() >= 2 && is_word_char(rest[0]) && rest[1] != '\n' && rest[1] != '\r')
      return true;
  }
  return false;
}

// The shell plugin opens only mail, telephone and web addresses.
Reply shell_open(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  // The desktop's handler gets the address as a C string, which would end at a NUL.
  if (holds_nul(path))
    return std::unexpected(std::string(kNulByteText));
  if (!shell_open_allowed(path))
    return std::unexpected(std::string("the target does not match the allowed pattern "
                                       "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open the target";
    if (error)
      g_error_free(error);
    return std::unexpected(text);
  }
  return reply_null();
}

} // namespace

void add_dialog_plugin(Plugins& plugins) {
  // Native dialogs for message, open and save are not served here; the page's alert() and
  // confirm() are shown by the web view itself.
  plugins.add("dialog", {});
}

void add_shell_plugin(Plugins& plugins) {
  plugins.add("shell", {{"open", shell_open}});
}

void add_core_plugins(Plugins& plugins) {
  plugins.add("app", {{"version", app_version},
                      {"name", app_name},
                      {"identifier", app_identifier},
                      {"supports_multiple_windows", app_supports_multiple_windows}});
  plugins.add("event", {{"listen", event_listen},
                        {"unlisten", event_unlisten},
                        {"emit", event_emit},
                        {"emit_to", event_emit_to}});
  plugins.add("window", {{"close", window_close},
                         {"minimize", window_minimize},
                         {"toggle_maximize", window_toggle_maximize},
                         {"internal_toggle_maximize", window_toggle_maximize},
                         {"is_maximized", window_is_maximized},
                         {"is_visible", window_is_visible},
                         {"title", window_title},
                         {"available_monitors", window_available_monitors},
                         {"get_all_windows", window_get_all_windows}});
  for (const char* name : {"webview", "path", "image", "resources", "menu", "tray"})
    plugins.add(name, {});
}

} // namespace tarn::app
