// Host functions: source control. The source controls live in the host state under handles from
// the counter they share with resource groups.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"

namespace tarn::extension_wasm {

std::uint64_t WasmHostState::scm_create_source_control(std::string id, std::string label,
                                                       std::optional<std::string> root_uri) {
  const std::uint64_t handle = issue_id(next_source_control_id);
  source_controls[handle] = SourceControl{std::move(id), std::move(label), {}, std::move(root_uri)};
  return handle;
}

void WasmHostState::scm_dispose(std::uint64_t handle) {
  source_controls.erase(handle);
}

void add_source_control_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode create = [](WasmHostState& h, Args& a) {
    return ok(u64(
        h.scm_create_source_control(std::move(a[0].s), std::move(a[1].s), take_opt_string(a[2]))));
  };
  static const HostCode dispose = [](WasmHostState& h, Args& a) {
    h.scm_dispose(a[0].u);
    return unit();
  };
  static const HostCode set_count = [](WasmHostState& h, Args& a) {
    if (auto it = h.source_controls.find(a[0].u); it != h.source_controls.end())
      it->second.count = static_cast<std::uint32_t>(a[1].u);
    return unit();
  };
  // The commit template is accepted and kept nowhere.
  static const HostCode set_commit_template = [](WasmHostState&, Args&) { return unit(); };
  table.insert_or_assign("scm-create-source-control", &create);
  table.insert_or_assign("scm-dispose", &dispose);
  table.insert_or_assign("scm-set-count", &set_count);
  table.insert_or_assign("scm-set-commit-template", &set_commit_template);
}

} // namespace tarn::extension_wasm
