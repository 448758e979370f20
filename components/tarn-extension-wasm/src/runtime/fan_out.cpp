// Calls into loaded extensions: exports by name, the first-non-empty rule, the command and
// metadata fan-outs, and the event forwarding.
#include "tarn/extension_wasm/fan_out.hpp"

#include <array>

namespace tarn::extension_wasm {

using wasm::Value;

// Joins the error's chain in stored order with ": ", so a chain of "call failed" and "trap" reads
// "call failed: trap". An empty chain gives an empty string.
std::string describe(const wasm::WasmError& e) {
  std::string out;
  for (auto& m : e.chain) {
    if (!out.empty())
      out += ": ";
    out += m;
  }
  return out;
}

// Linear search over the export table. The name has to be one of its entries, because a miss
// panics instead of returning an error; pass fixed export names here, not input from outside.
std::size_t export_index(std::string_view name) {
  for (std::size_t i = 0; i < wasm::ExtensionApi::kFunctionCount; ++i)
    if (wasm::ExtensionApi::function_name(i) == name)
      return i;
  log::panic("unknown extension export");
}

// Failure of the call itself comes back as the error. An export that returns nothing yields a
// default Value, so callers can't tell that case from a real default result.
std::expected<Value, wasm::WasmError> call_export(LoadedWasmExtension& ext, std::size_t index,
                                                  const std::vector<Value>& args) {
  auto r = ext.api.call(*ext.store, index, args);
  if (!r)
    return std::unexpected(std::move(r).error());
  return r->has_value() ? std::move(**r) : Value{};
}

std::vector<Value> first_non_empty(WasmExtensionRuntime& rt, std::string_view export_name,
                                   const std::vector<Value>& args, const char* failure_prefix) {
  std::vector<Value> chosen;
  // Returning true from the callback ends the walk. An empty list returns false, so the next
  // extension gets its turn, and if all lists are empty or fail, the result stays empty.
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, Value&& list) {
    if (list.items.empty())
      return false;
    chosen = std::move(list.items);
    return true;
  });
  return chosen;
}

std::vector<std::pair<std::string, std::string>> execute_command_all(WasmExtensionRuntime& rt,
                                                                     const std::string& command_id,
                                                                     const std::string& args) {
  std::vector<std::pair<std::string, std::string>> results;
  fan_out(rt, "execute-command", {wasm::make_string(command_id), wasm::make_string(args)},
          "[wasm] execute_command trap from ", [&](LoadedWasmExtension& ext, Value&& r) {
            // Discriminant 0 is the ok case and items[0] holds its text; otherwise items[0] is the
            // extension's own error message, which is logged and left out of the results.
            if (r.u == 0)
              results.emplace_back(ext.id, std::move(r.items[0].s));
            else
              log::warn(kHostLogTarget, "[wasm] execute_command error from {}: {}", ext.id,
                        r.items[0].s);
            // False keeps the walk going, so one command can collect answers from several
            // extensions.
            return false;
          });
  return results;
}

std::expected<Value, std::string> call_one(WasmExtensionRuntime& rt, const std::string& id,
                                           std::string_view export_name,
                                           const std::vector<Value>& args,
                                           std::string_view failure) {
  auto session = rt.session();
  // The pointer refers into the runtime's extension vector, so the session must outlive the call
  // below.
  auto* ext = session.find(id);
  if (!ext)
    return std::unexpected("extension not loaded: " + id);
  auto r = call_export(*ext, export_index(export_name), args);
  if (!r)
    return std::unexpected(std::string(failure) + describe(r.error()));
  return std::move(*r);
}

std::expected<MetadataAnswers, std::string> read_metadata(WasmExtensionRuntime& rt,
                                                          const std::string& id) {
  MetadataAnswers got;
  // The slots point into got, which therefore has to stay in place until the loop is done.
  const std::array<std::pair<std::string_view, std::optional<Value>*>, 8> getters = {{
      {"get-name", &got.name},
      {"get-display-name", &got.display_name},
      {"get-version", &got.version},
      {"get-publisher", &got.publisher},
      {"get-activation-events", &got.activation_events},
      {"get-commands", &got.commands},
      {"get-languages", &got.languages},
      {"get-semantic-tokens-legend", &got.semantic_tokens_legend},
  }};
  auto session = rt.session();
  auto* ext = session.find(id);
  if (!ext)
    return std::unexpected("extension not loaded: " + id);
  // A getter that fails just leaves its optional empty; only an unknown id fails the whole read.
  for (auto& [name, slot] : getters)
    if (auto r = call_export(*ext, export_index(name), {}))
      *slot = std::move(*r);
  return got;
}

void forward_event(WasmExtensionRuntime& rt, std::string_view export_name,
                   const std::vector<Value>& args) {
  fan_out(rt, export_name, args, nullptr, [](LoadedWasmExtension&, Value&&) { return false; });
}

void forward_active_editor(WasmExtensionRuntime& rt, const std::optional<std::string>& uri) {
  const std::size_t index = export_index("on-active-editor-changed");
  const std::vector<Value> args{uri ? wasm::make_some(wasm::make_string(*uri)) : wasm::make_none()};
  auto session = rt.session();
  for (auto& ext : session.extensions()) {
    // Set before the call, so a handler that asks for the active editor sees the new value;
    // nullopt clears it. The call's result is dropped, so one failing extension doesn't keep the
    // rest from being told.
    host_state(*ext.store).active_editor_uri = uri;
    (void)call_export(ext, index, args);
  }
}

} // namespace tarn::extension_wasm
