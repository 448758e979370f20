// Host functions: active and visible editors. The host knows only the active editor's URI, which
// the editor reports through the runtime; the rest answers fixed values, and the requests that
// would move a selection or scroll are accepted without effect.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"

namespace tarn::extension_wasm {

void add_editor_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode no_value = [](WasmHostState&, Args&) { return wasm::make_none(); };
  static const HostCode view_column = [](WasmHostState&, Args&) {
    return wasm::make_some(wasm::make_u32(1));
  };
  static const HostCode visible = [](WasmHostState& h, Args&) {
    std::vector<Value> uris;
    if (h.active_editor_uri)
      uris.push_back(wasm::make_string(*h.active_editor_uri));
    return wasm::make_list(std::move(uris));
  };
  static const HostCode accept = [](WasmHostState&, Args&) { return ok(); };
  table.insert_or_assign("get-active-text-editor-selection", &no_value);
  table.insert_or_assign("get-active-text-editor-language-id", &no_value);
  table.insert_or_assign("get-active-text-editor-view-column", &view_column);
  table.insert_or_assign("get-visible-text-editors", &visible);
  table.insert_or_assign("set-text-editor-selection", &accept);
  table.insert_or_assign("set-text-editor-selections", &accept);
  table.insert_or_assign("reveal-range", &accept);
}

} // namespace tarn::extension_wasm
