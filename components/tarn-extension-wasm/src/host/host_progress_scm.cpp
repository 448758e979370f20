// Host code of progress reports and of the source-control functions that keep input-box values
// and resource groups. Nothing reaches a progress view or a source-control view.
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"

namespace tarn::extension_wasm {

using namespace hv;

void WasmHostState::with_progress(Value, std::string token) {
  // A known token keeps its key and restarts; location, title and cancellable are not used.
  progress.insert_or_assign(std::move(token), ProgressEntry{});
}

void WasmHostState::report_progress(const std::string& token, std::optional<double> increment,
                                    std::optional<std::string> message) {
  auto it = progress.find(token);
  if (it == progress.end())
    return;
  if (increment)
    it->second.increment_total += *increment;
  if (message)
    it->second.message = std::move(message);
}

void WasmHostState::complete_progress(const std::string& token) {
  progress.erase(token);
}

void WasmHostState::scm_set_input_box_value(std::uint64_t handle, std::string value) {
  if (auto it = source_controls.find(handle); it != source_controls.end())
    it->second.input_box_value = std::move(value);
}

const HostCodeList& progress_scm_host_code() {
  static const HostCode with_progress = [](WasmHostState& h, Args& a) {
    h.with_progress(std::move(a[0]), std::move(a[1].s));
    return nothing();
  };
  static const HostCode report_progress = [](WasmHostState& h, Args& a) {
    std::optional<double> increment;
    if (a[1].u != 0)
      increment = a[1].items.at(0).f;
    h.report_progress(a[0].s, increment, read_opt_string(a[2]));
    return nothing();
  };
  static const HostCode complete_progress = [](WasmHostState& h, Args& a) {
    h.complete_progress(a[0].s);
    return nothing();
  };
  static const HostCode scm_get_input_box_value = [](WasmHostState& h, Args& a) {
    auto it = h.source_controls.find(a[0].u);
    return wasm::make_string(it == h.source_controls.end() ? "" : it->second.input_box_value);
  };
  static const HostCode scm_set_input_box_value = [](WasmHostState& h, Args& a) {
    h.scm_set_input_box_value(a[0].u, std::move(a[1].s));
    return nothing();
  };
  static const HostCode scm_set_resource_groups = [](WasmHostState&, Args&) {
    return ok_unit(); // the groups were lifted whole and are not kept
  };
  static const HostCode scm_create_resource_group = [](WasmHostState& h, Args&) {
    // One sequence with the source controls.
    return ok_u64(WasmHostState::issue_id(h.next_source_control_id));
  };
  static const HostCodeList table = {
      {"with-progress", &with_progress},
      {"report-progress", &report_progress},
      {"complete-progress", &complete_progress},
      {"scm-get-input-box-value", &scm_get_input_box_value},
      {"scm-set-input-box-value", &scm_set_input_box_value},
      {"scm-set-resource-groups", &scm_set_resource_groups},
      {"scm-create-resource-group", &scm_create_resource_group},
  };
  return table;
}

} // namespace tarn::extension_wasm
