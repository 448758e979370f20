// Host functions: file watchers and telemetry. "create-file-system-watcher" and "watch-files"
// share one entry of the table that starts no watch and answers handle 0; telemetry events only
// reach the debug log.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

void WasmHostState::telemetry_send_event(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& properties) {
  if (!log::enabled())
    return;
  std::string list = "[";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i)
      list += ", ";
    list += "(" + debug_quote(properties[i].first) + ", " + debug_quote(properties[i].second) + ")";
  }
  list += "]";
  log::debug(kHostLogTarget, "[wasm-ext][telemetry] {}: {}", one_line(name), list);
}

void add_watcher_telemetry_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode telemetry = [](WasmHostState& h, Args& a) {
    std::vector<std::pair<std::string, std::string>> properties;
    properties.reserve(a[1].items.size());
    for (auto& pair : a[1].items)
      properties.emplace_back(std::move(pair.items[0].s), std::move(pair.items[1].s));
    h.telemetry_send_event(a[0].s, properties);
    return unit();
  };
  table.insert_or_assign("telemetry-send-event", &telemetry);
}

} // namespace tarn::extension_wasm
