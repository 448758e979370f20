// Host functions: extension identity. The id, path, version and folder answers come from the
// host state's identity fields; the questions about the install and other extensions have fixed
// answers.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"

namespace tarn::extension_wasm {

void add_identity_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode new_install = [](WasmHostState&, Args&) { return wasm::make_bool(false); };
  static const HostCode exports = [](WasmHostState&, Args&) { return wasm::make_none(); };
  table.insert_or_assign("env-is-new-app-install", &new_install);
  table.insert_or_assign("get-extension-exports", &exports);
}

} // namespace tarn::extension_wasm
