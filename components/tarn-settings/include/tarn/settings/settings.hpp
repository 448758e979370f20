// The layered settings: built-in defaults, the user file and the workspace file. A key is one
// top-level member name, compared byte for byte; the first layer (workspace, user, defaults) that
// is an object holding the key gives its whole value.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/json/value.hpp"
#include "tarn/settings/error.hpp"

namespace tarn::settings {

using ChangeListener = std::function<void(const json::Value&)>;

struct Settings {
  json::Value defaults;
  json::Value user_layer = json::Object{};
  json::Value workspace_layer = json::Object{};
  std::unordered_map<std::string, std::vector<ChangeListener>> listeners;
};

Settings new_with_defaults();

// The effective value, borrowed from the store, or null when no layer holds the key.
const json::Value* get(const Settings& s, std::string_view key);

// Sets one key in a layer; a layer that is not an object ignores it. Listeners of the key hear
// the new effective value when it changed.
void set_user_value(Settings& s, const std::string& key, json::Value value);
void set_workspace_value(Settings& s, const std::string& key, json::Value value);

// Replace a layer with the file's content (any JSON type). Errors: "failed to read user settings
// file" / "failed to read workspace settings file" (cause: the read error), or the parse error.
// On failure the layer is untouched.
std::expected<void, SettingsError> load_user_file(Settings& s, const std::filesystem::path& path);
std::expected<void, SettingsError> load_workspace_file(Settings& s,
                                                       const std::filesystem::path& path);

// Appends a change listener for `key`.
void add_listener(Settings& s, const std::string& key, ChangeListener listener);

// Steps of the operations above.
void notify_changed_keys(Settings& s, const json::Value& old_layer, const json::Value& new_layer);
void notify_listeners(Settings& s, const std::string& key, const json::Value& value);

} // namespace tarn::settings
