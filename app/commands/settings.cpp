// The settings commands: parse and edit JSON-with-comments text, load a settings file into the
// user or workspace layer, set one key, and read a key, a layer or the merged view.
#include <memory>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/settings/defaults.hpp"
#include "tarn/settings/jsonc.hpp"
#include "tarn/settings/store.hpp"

namespace tarn::app::commands {
namespace {

using settings::Settings;
using settings::SettingsStore;

// For the commands that write, settings_load and settings_update. "merged" is not offered because
// it is computed on reading and is no layer that could be written.
std::string two_scope_error(const std::string& scope) {
  return "invalid scope '" + scope + "': expected \"user\" or \"workspace\"";
}
std::string three_scope_error(const std::string& scope) {
  return "invalid scope '" + scope + "': expected \"user\", \"workspace\", or \"merged\"";
}

Reply settings_parse_jsonc(Call& call) {
  auto input = TARN_TRY(decode_arg_string(call, "input"));
  auto value = settings::parse_jsonc(input);
  if (!value)
    return std::unexpected(value.error().message());
  return reply_value(*value);
}

// Works purely on text: the edited document is returned and no settings layer changes. The path
// arrives as a list with one entry per step, so a key containing a dot needs no escaping.
Reply settings_modify_jsonc(Call& call) {
  auto input = TARN_TRY(decode_arg_string(call, "input"));
  auto path = TARN_TRY(decode_arg_string_list(call, "path"));
  auto value = TARN_TRY(decode_arg_json(call, "value"));
  auto text = settings::modify_jsonc(input, path, value);
  if (!text)
    return std::unexpected(text.error().message());
  return reply_string(*text);
}

Reply settings_load(Call& call) {
  auto store = TARN_TRY(call.state<SettingsStore>("state"));
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto scope = TARN_TRY(decode_arg_string(call, "scope"));
  if (scope == "user") {
    TARN_TRY(store->load_user_file(path));
    return reply_null();
  }
  // The scope is checked before the workspace file is touched, so a misspelt scope loads nothing.
  if (scope != "workspace")
    return std::unexpected(two_scope_error(scope));
  // The load runs inside the store's write callback, and its result comes back through write so
  // that a failure can be reported below.
  auto loaded = store->write([&](Settings& s) { return settings::load_workspace_file(s, path); });
  if (!loaded)
    return std::unexpected(loaded.error().message());
  return reply_null();
}

Reply settings_update(Call& call) {
  auto store = TARN_TRY(call.state<SettingsStore>("state"));
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto value = TARN_TRY(decode_arg_json(call, "value"));
  auto scope = TARN_TRY(decode_arg_string(call, "scope"));
  // The return type is spelled out because the branches return different types, an error and a
  // Reply. An unknown scope leaves through the error branch with neither layer changed.
  return store->write([&](Settings& s) -> Reply {
    if (scope == "workspace")
      settings::set_workspace_value(s, key, std::move(value));
    else if (scope == "user")
      settings::set_user_value(s, key, std::move(value));
    else
      return std::unexpected(two_scope_error(scope));
    return reply_null();
  });
}

Reply settings_get(Call& call) {
  auto store = TARN_TRY(call.state<SettingsStore>("state"));
  auto section = TARN_TRY(decode_arg_opt_string(call, "section"));
  auto scope = TARN_TRY(decode_arg_opt_string(call, "scope"));
  return store->read([&](const Settings& s) -> Reply {
    // A section takes precedence: when one is given, the scope is not looked at, not even to
    // reject an unknown name. A key with no value answers null.
    if (section) {
      const json::Value* v = settings::get(s, *section);
      return v ? reply_value(*v) : reply_null();
    }
    if (!scope || *scope == "merged") {
      // Starts from the defaults and overwrites each top-level key for which get finds a value.
      // With defaults a=1 and b=2 and a stored b=5, the reply is a=1, b=5. Only keys present in
      // the defaults are visited, so a stored key without a default does not appear here, though
      // it can be asked for as a section.
      json::Value merged = settings::default_settings();
      for (auto& [key, value] : merged.get_ref<json::Object&>())
        if (const json::Value* v = settings::get(s, key))
          value = *v;
      return reply_value(merged);
    }
    // A single layer is returned as it stands, without defaults filled in.
    if (*scope == "user")
      return reply_value(s.user_layer);
    if (*scope == "workspace")
      return reply_value(s.workspace_layer);
    return std::unexpected(three_scope_error(*scope));
  });
}

} // namespace

void register_settings(CommandTable& table, App& app) {
  // Load, update and get share this one store, so it has to be managed before any of them runs;
  // the two JSONC commands use no state.
  app.states().manage(std::make_shared<SettingsStore>());
  table.sync("settings_parse_jsonc", settings_parse_jsonc);
  table.sync("settings_modify_jsonc", settings_modify_jsonc);
  table.sync("settings_load", settings_load);
  table.sync("settings_update", settings_update);
  table.sync("settings_get", settings_get);
}

} // namespace tarn::app::commands
