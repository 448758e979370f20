// Host functions: diagnostics. One list per URI, exactly as the extension published it, in the
// extension's own host state.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"

namespace tarn::extension_wasm {

void WasmHostState::publish_diagnostics(std::string uri, std::vector<wasm::Value> list) {
  diagnostics.insert_or_assign(std::move(uri), std::move(list));
}

void WasmHostState::clear_diagnostics(const std::string& uri) {
  diagnostics.erase(uri);
}

void add_diagnostic_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode publish = [](WasmHostState& h, Args& a) {
    h.publish_diagnostics(std::move(a[0].s), std::move(a[1].items));
    return unit();
  };
  static const HostCode clear = [](WasmHostState& h, Args& a) {
    h.clear_diagnostics(a[0].s);
    return unit();
  };
  static const HostCode clear_all = [](WasmHostState& h, Args&) {
    h.diagnostics.clear();
    return unit();
  };
  table.insert_or_assign("publish-diagnostics", &publish);
  table.insert_or_assign("clear-diagnostics", &clear);
  table.insert_or_assign("clear-all-diagnostics", &clear_all);
}

} // namespace tarn::extension_wasm
