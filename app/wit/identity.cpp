// Host functions: extension identity. The id, path, version and folder answers come from the
// host state's identity fields; the questions about the install and other extensions have fixed
// answers.
#include "wit/group_values.hpp"
#include "wit/host_api.hpp"

namespace tarn::app::wit {

void add_identity_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode new_install = [](WasmHostState&, Args&) { return wasm::make_bool(false); };
  static const HostCode exports = [](WasmHostState&, Args&) { return wasm::make_none(); };
  table.insert_or_assign("env-is-new-app-install", &new_install);
  table.insert_or_assign("get-extension-exports", &exports);
}

} // namespace tarn::app::wit
