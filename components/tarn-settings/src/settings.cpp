// The layered settings: effective values, single-key updates, file loads and change listeners.
#include "tarn/settings/settings.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "tarn/settings/defaults.hpp"
#include "tarn/settings/jsonc.hpp"

namespace tarn::settings {
namespace {

// Finds a key's effective value across the three layers, sets single keys, replaces a layer from a
// file and tells listeners. get asks member for each layer in turn. set_layer_value compares the
// effective value before and after, while load_layer swaps the layer and lets notify_changed_keys
// compare old with new. Both end in notify_listeners, which runs the callbacks before the call
// returns. Nothing here locks: under SettingsStore the callbacks run while its write lock is held,
// so a listener must not call the store again.
const json::Value* member(const json::Value& layer, std::string_view key) {
  // A loaded file may hold any JSON type; a layer that is not an object holds no key, so get moves
  // on to the next one.
  if (!layer.is_object())
    return nullptr;
  const auto& obj = layer.get_ref<const json::Object&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

// Deep equality with number kinds kept apart: 1 never equals 1.0.
bool same(const json::Value& a, const json::Value& b) {
  // A whole number is one kind however it was built (nlohmann may hold 3 as signed).
  if (a.is_number_integer() && b.is_number_integer())
    return a == b;
  // 1 and 1.0 part here, although the library's == calls them equal.
  if (a.type() != b.type())
    return false;
  if (a.is_array()) {
    const auto& x = a.get_ref<const json::Array&>();
    const auto& y = b.get_ref<const json::Array&>();
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i]))
        return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_ref<const json::Object&>();
    const auto& y = b.get_ref<const json::Object&>();
    if (x.size() != y.size())
      return false;
    // Both objects are walked in step; the equal sizes checked above keep j in range.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second))
        return false;
    return true;
  }
  return a == b;
}

// Listeners follow the effective value, not the layer: with 4 in the workspace layer, setting 2 in
// the user layer leaves 4 in effect and calls nobody.
void set_layer_value(Settings& s, json::Value& layer, const std::string& key, json::Value value) {
  std::optional<json::Value> before;
  // This must be a copy, since the pointer from get may lead to the very value overwritten below.
  if (auto v = get(s, key))
    before = *v;
  if (!layer.is_object())
    return;
  layer.get_ref<json::Object&>()[key] = std::move(value);
  const json::Value* after = get(s, key);
  if (!after || (before && same(*before, *after)))
    return;
  notify_listeners(s, key, *after);
}

// The NUL check comes before the read, because the system would take the path only up to its NUL.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  if (holds_nul(path.native()))
    return std::unexpected(std::string(kPathNulText));
  auto text = ::tarn::read_whole_file(path);
  if (!text)
    return std::unexpected(::tarn::read_error_text(text.error()));
  if (!valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Reading and parsing finish before the layer is touched, which is what keeps it intact on
// failure.
std::expected<void, SettingsError> load_layer(Settings& s, json::Value& layer,
                                              const std::filesystem::path& path,
                                              const char* read_error) {
  auto text = read_utf8_file(path);
  if (!text)
    return std::unexpected(SettingsError::with_cause(read_error, text.error()));
  auto parsed = parse_jsonc(*text);
  if (!parsed)
    return std::unexpected(std::move(parsed).error());
  // The new layer must be in place before listeners are told, as notify_changed_keys looks up
  // effective values through get.
  json::Value old = std::exchange(layer, std::move(*parsed));
  notify_changed_keys(s, old, layer);
  return {};
}

} // namespace

// The other two layers start as empty objects, so a key can be set before any file is loaded.
Settings new_with_defaults() {
  Settings s;
  s.defaults = default_settings();
  return s;
}

// A JSON null stored in a layer counts as held and hides the layers below; only a missing key
// falls through.
const json::Value* get(const Settings& s, std::string_view key) {
  if (auto v = member(s.workspace_layer, key))
    return v;
  if (auto v = member(s.user_layer, key))
    return v;
  return member(s.defaults, key);
}

void set_user_value(Settings& s, const std::string& key, json::Value value) {
  set_layer_value(s, s.user_layer, key, std::move(value));
}

void set_workspace_value(Settings& s, const std::string& key, json::Value value) {
  set_layer_value(s, s.workspace_layer, key, std::move(value));
}

std::expected<void, SettingsError> load_user_file(Settings& s, const std::filesystem::path& path) {
  return load_layer(s, s.user_layer, path, "failed to read user settings file");
}

std::expected<void, SettingsError> load_workspace_file(Settings& s,
                                                       const std::filesystem::path& path) {
  return load_layer(s, s.workspace_layer, path, "failed to read workspace settings file");
}

// Nothing looks for duplicates: a listener added twice is called twice.
void add_listener(Settings& s, const std::string& key, ChangeListener listener) {
  s.listeners[key].push_back(std::move(listener));
}

// Going from {"a":1,"b":2} to {"a":1,"c":3}, the first loop skips a and reports c, and the second
// reports b.
void notify_changed_keys(Settings& s, const json::Value& old_layer, const json::Value& new_layer) {
  if (new_layer.is_object()) {
    for (const auto& [key, value] : new_layer.get_ref<const json::Object&>()) {
      if (auto prev = member(old_layer, key); prev && same(*prev, value))
        continue;
      if (auto eff = get(s, key))
        notify_listeners(s, key, *eff);
    }
  }
  if (old_layer.is_object()) {
    for (const auto& [key, value] : old_layer.get_ref<const json::Object&>()) {
      // Keys still present were handled by the first loop, so no key is reported twice.
      if (member(new_layer, key))
        continue;
      // A removed key falls back to another layer's value; if no layer holds it, its listeners are
      // not called.
      if (auto eff = get(s, key))
        notify_listeners(s, key, *eff);
    }
  }
}

// Calls the key's listeners in the order they were added. A listener must not add another for the
// same key, as that could move the list being walked.
void notify_listeners(Settings& s, const std::string& key, const json::Value& value) {
  if (s.listeners.empty())
    return;
  auto it = s.listeners.find(key);
  if (it == s.listeners.end())
    return;
  for (const auto& listener : it->second)
    listener(value);
}

} // namespace tarn::settings
