// Host code of decoration types (kept per extension under ids of their own) and decorations
// (accepted and dropped).
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"

namespace tarn::extension_wasm {

using namespace hv;

std::uint64_t WasmHostState::create_decoration_type(Value options) {
  const std::uint64_t id = issue_id(next_decoration_type_id);
  decoration_types.insert_or_assign(id, std::move(options));
  return id;
}

void WasmHostState::delete_decoration_type(std::uint64_t id) {
  decoration_types.erase(id);
}

const HostCodeList& decorations_host_code() {
  static const HostCode create_decoration_type = [](WasmHostState& h, Args& a) {
    return u64(h.create_decoration_type(std::move(a[0])));
  };
  static const HostCode set_decorations = [](WasmHostState&, Args&) {
    return ok_unit(); // URI, type id and decorations were lifted whole and are released
  };
  static const HostCode delete_decoration_type = [](WasmHostState& h, Args& a) {
    h.delete_decoration_type(a[0].u);
    return nothing();
  };
  static const HostCodeList table = {
      {"create-decoration-type", &create_decoration_type},
      {"set-decorations", &set_decorations},
      {"delete-decoration-type", &delete_decoration_type},
  };
  return table;
}

} // namespace tarn::extension_wasm
