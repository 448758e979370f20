// Asking loaded extensions: one export, by its world name, of one extension or of every loaded
// extension in visiting order under the runtime lock, and the rules that combine the answers of
// many (concatenate, first present, first non-empty). Events go to every extension with failures
// dropped. A failed call is skipped; with a failure prefix it is logged as a warning first.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/extension_wasm/runtime.hpp"
#include "tarn/log.hpp"
#include "tarn/wasm/canonical_abi.hpp"

namespace tarn::extension_wasm {

// The runtime's description of a failed guest call, on one line.
std::string describe(const wasm::WasmError& e);

// The index of an export of extension-api, by its world name; a name the world lacks panics.
std::size_t export_index(std::string_view name);

// The export's answer; a call without a result answers the empty value.
std::expected<wasm::Value, wasm::WasmError> call_export(LoadedWasmExtension& ext, std::size_t index,
                                                        const std::vector<wasm::Value>& args);

// Asks every loaded extension in visiting order. `on_answer` gets the extension's answer and
// gives true to stop (first-answer rule). A failed call is logged with `failure_prefix` + id +
// ": " + the runtime's text when a prefix is given, and skipped.
template <class OnAnswer>
void fan_out(WasmExtensionRuntime& rt, std::string_view export_name,
             const std::vector<wasm::Value>& args, const char* failure_prefix,
             OnAnswer&& on_answer) {
  const std::size_t index = export_index(export_name);
  auto session = rt.session();
  for (auto& ext : session.extensions()) {
    auto answer = call_export(ext, index, args);
    if (!answer) {
      if (failure_prefix)
        log::warn(kHostLogTarget, "{}{}: {}", failure_prefix, ext.id, describe(answer.error()));
      continue;
    }
    if (on_answer(ext, std::move(*answer)))
      break;
  }
}

// Concatenation rule: each list answer goes to `on_list` in visiting order, as it arrives.
template <class OnList>
void concatenate(WasmExtensionRuntime& rt, std::string_view export_name,
                 const std::vector<wasm::Value>& args, const char* failure_prefix,
                 OnList&& on_list) {
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, wasm::Value&& list) {
    on_list(std::move(list));
    return false;
  });
}

// First-answer rule over an option result: the first present payload that `counts`.
template <class Counts>
std::optional<wasm::Value> first_present(WasmExtensionRuntime& rt, std::string_view export_name,
                                         const std::vector<wasm::Value>& args,
                                         const char* failure_prefix, Counts&& counts) {
  std::optional<wasm::Value> chosen;
  fan_out(rt, export_name, args, failure_prefix, [&](LoadedWasmExtension&, wasm::Value&& option) {
    if (option.u == 0 || !counts(option.items[0]))
      return false;
    chosen = std::move(option.items[0]);
    return true;
  });
  return chosen;
}

// First-answer rule over a list result: the elements of the first non-empty list.
std::vector<wasm::Value> first_non_empty(WasmExtensionRuntime& rt, std::string_view export_name,
                                         const std::vector<wasm::Value>& args,
                                         const char* failure_prefix);

// "execute-command" on every loaded extension: the id and result of each one that answers ok, in
// visiting order. An error answer and a failed call are logged and left out.
std::vector<std::pair<std::string, std::string>> execute_command_all(WasmExtensionRuntime& rt,
                                                                     const std::string& command_id,
                                                                     const std::string& args);

// "provide-completion" on every loaded extension: the item list of each present answer goes to
// `on_items` in visiting order, as it arrives. Answers whether any present answer is incomplete.
template <class OnItems>
bool completion_all(WasmExtensionRuntime& rt, const std::vector<wasm::Value>& args,
                    OnItems&& on_items) {
  bool incomplete = false;
  fan_out(rt, "provide-completion", args, "WASM completion error from ",
          [&](LoadedWasmExtension&, wasm::Value&& option) {
            if (option.u == 0)
              return false;
            wasm::Value& list = option.items[0];
            incomplete = incomplete || list.items[1].u != 0;
            on_items(std::move(list.items[0]));
            return false;
          });
  return incomplete;
}

// Calls `export_name` on the extension `id` under the lock: "extension not loaded: <id>", or
// `failure` + the runtime's text when the call fails.
std::expected<wasm::Value, std::string> call_one(WasmExtensionRuntime& rt, const std::string& id,
                                                 std::string_view export_name,
                                                 const std::vector<wasm::Value>& args,
                                                 std::string_view failure);

// The answers of the eight metadata getters of one extension, called in this order; a getter
// whose call fails leaves none.
struct MetadataAnswers {
  std::optional<wasm::Value> name, display_name, version, publisher, activation_events, commands,
      languages, semantic_tokens_legend;
};
// "extension not loaded: <id>" when the id is not loaded.
std::expected<MetadataAnswers, std::string> read_metadata(WasmExtensionRuntime& rt,
                                                          const std::string& id);

// Calls an event export on every loaded extension; failures are dropped without a record.
void forward_event(WasmExtensionRuntime& rt, std::string_view export_name,
                   const std::vector<wasm::Value>& args);

// Records the active editor in every loaded extension's host state, then tells the extension
// ("on-active-editor-changed"); failures are dropped.
void forward_active_editor(WasmExtensionRuntime& rt, const std::optional<std::string>& uri);

} // namespace tarn::extension_wasm
