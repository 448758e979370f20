// Host code of input, dialogs, snippets, status-bar messages and items, and the window state. No
// dialog, picker or status bar is shown: each answers at once from its arguments or the
// extension's own host state.
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

using namespace hv;

// Answers with the preset value of the options record as if it had been accepted unchanged; a
// record with no value gives no answer. The prompt goes to the log alone, as Some("...") or None.
// at() throws on a record of fewer than four fields.
std::optional<std::string> WasmHostState::show_input_box(Value options) {
  // Fields: title, prompt, placeholder, value, password, ignore-focus-out.
  std::optional<std::string> prompt = read_opt_string(options.items.at(1));
  log::info(kTarget, "[wasm-ext] show_input_box: {}", option_form(prompt));
  return read_opt_string(options.items.at(3));
}

// Returns the items already flagged as picked, moved out in their given order; the second argument
// is ignored. Flags 1, 0, 1 give the first and third item, and no flag set gives an empty list.
std::vector<Value> WasmHostState::show_quick_pick(std::vector<Value> items, Value) {
  std::vector<Value> picked;
  for (auto& item : items)
    if (item.items.at(3).u != 0) // picked
      picked.push_back(std::move(item));
  return picked;
}

void WasmHostState::set_status_bar_item(Value item) {
  // The id is copied out first because the whole item, its id included, is then moved into the
  // map. An item already kept under that id is replaced whole, not merged.
  std::string id = item.items.at(0).s;
  status_bar_items.insert_or_assign(std::move(id), std::move(item));
}

void WasmHostState::remove_status_bar_item(const std::string& id) {
  status_bar_items.erase(id);
}

// The table stores addresses of the functions above it, so they are static and outlive the call.
// Everything is built on the first call, and later calls return the same table.
const HostCodeList& window_host_code() {
  static const HostCode insert_snippet = [](WasmHostState&, Args& a) {
    log::info(kTarget, "[wasm-ext] insert_snippet in {}: {}", log_text(a[0].s), log_text(a[1].s));
    return ok_unit();
  };
  static const HostCode show_input_box = [](WasmHostState& h, Args& a) {
    return opt_string(h.show_input_box(std::move(a[0])));
  };
  static const HostCode show_quick_pick = [](WasmHostState& h, Args& a) {
    return wasm::make_list(h.show_quick_pick(std::move(a[0].items), std::move(a[1])));
  };
  static const HostCode show_open_dialog = [](WasmHostState&, Args&) {
    // No choice is an empty list here but none in show_save_dialog, as the two answers differ in
    // type.
    return wasm::make_list({});
  };
  static const HostCode show_save_dialog = [](WasmHostState&, Args&) { return wasm::make_none(); };
  static const HostCode set_status_bar_message = [](WasmHostState& h, Args& a) {
    // The id is both the map key and the answer; the extension hands it back to
    // clear_status_bar_message to drop this one message.
    const std::uint64_t id = WasmHostState::issue_id(h.next_status_bar_message_id);
    h.status_bar_messages.insert_or_assign(id, std::move(a[0].s));
    return u64(id);
  };
  static const HostCode clear_status_bar_message = [](WasmHostState& h, Args& a) {
    h.status_bar_messages.erase(a[0].u);
    return nothing();
  };
  static const HostCode get_window_state = [](WasmHostState&, Args&) {
    return wasm::make_record({wasm::make_bool(true)});
  };
  static const HostCode open_external_uri = [](WasmHostState&, Args& a) {
    log::info(kTarget, "[wasm-ext] open_external_uri: {}", log_text(a[0].s));
    // The URI is only logged, and the answer carries the single item true.
    Value v;
    v.items.push_back(wasm::make_bool(true));
    return v;
  };
  static const HostCode set_status_bar_item = [](WasmHostState& h, Args& a) {
    h.set_status_bar_item(std::move(a[0]));
    return nothing();
  };
  static const HostCode remove_status_bar_item = [](WasmHostState& h, Args& a) {
    h.remove_status_bar_item(a[0].s);
    return nothing();
  };
  static const HostCodeList table = {
      {"insert-snippet", &insert_snippet},
      {"show-input-box", &show_input_box},
      {"show-quick-pick", &show_quick_pick},
      {"show-open-dialog", &show_open_dialog},
      {"show-save-dialog", &show_save_dialog},
      {"set-status-bar-message", &set_status_bar_message},
      {"clear-status-bar-message", &clear_status_bar_message},
      {"get-window-state", &get_window_state},
      {"open-external-uri", &open_external_uri},
      {"set-status-bar-item", &set_status_bar_item},
      {"remove-status-bar-item", &remove_status_bar_item},
  };
  return table;
}

} // namespace tarn::extension_wasm
