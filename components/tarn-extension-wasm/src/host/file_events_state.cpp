// Host functions: file events and extension state. File events only reach the log; the workspace
// and global states are two maps of the host state.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {
namespace {

// Answers a copy, so later writes to the map don't touch it. A key stored with an empty string
// gives that empty string, not none.
std::optional<std::string> lookup(const std::unordered_map<std::string, std::string>& map,
                                  const std::string& key) {
  auto it = map.find(key);
  if (it == map.end())
    return std::nullopt;
  return it->second;
}

} // namespace

void WasmHostState::on_did_create_files(const std::vector<std::string>& files) const {
  // debug_list would build its text before log::info is even entered; the check saves that work
  // when logging is off.
  if (log::enabled())
    log::info(kHostLogTarget, "[wasm-ext] files created: {}", debug_list(files));
}

// The two lists are logged as given, side by side; their lengths are not compared.
void WasmHostState::on_did_rename_files(const std::vector<std::string>& from,
                                        const std::vector<std::string>& to) const {
  if (log::enabled())
    log::info(kHostLogTarget, "[wasm-ext] files renamed: {} -> {}", debug_list(from),
              debug_list(to));
}

void WasmHostState::on_did_delete_files(const std::vector<std::string>& files) const {
  if (log::enabled())
    log::info(kHostLogTarget, "[wasm-ext] files deleted: {}", debug_list(files));
}

std::optional<std::string> WasmHostState::get_workspace_state(const std::string& key) const {
  return lookup(workspace_state, key);
}

std::optional<std::string> WasmHostState::get_global_state(const std::string& key) const {
  return lookup(global_state, key);
}

// The table keeps pointers, so each function is a static that outlives this call. Registering a
// name again replaces its entry. Arguments are indexed unchecked, so the caller must pass as many
// as the function reads.
void add_file_event_state_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode created = [](WasmHostState& h, Args& a) {
    h.on_did_create_files(take_strings(a[0]));
    return unit();
  };
  static const HostCode renamed = [](WasmHostState& h, Args& a) {
    // Each call empties a different argument, so the order in which the compiler evaluates them
    // doesn't matter.
    h.on_did_rename_files(take_strings(a[0]), take_strings(a[1]));
    return unit();
  };
  static const HostCode deleted = [](WasmHostState& h, Args& a) {
    h.on_did_delete_files(take_strings(a[0]));
    return unit();
  };
  static const HostCode get_workspace = [](WasmHostState& h, Args& a) {
    // The key is only read here, while the setters move key and value out of the arguments, which
    // must not be used afterwards.
    return opt_string(h.get_workspace_state(a[0].s));
  };
  static const HostCode set_workspace = [](WasmHostState& h, Args& a) {
    // Replaces an earlier value under the key. The answer is an ok result without payload, as no
    // step here reports an error.
    h.workspace_state.insert_or_assign(std::move(a[0].s), std::move(a[1].s));
    return ok();
  };
  static const HostCode get_global = [](WasmHostState& h, Args& a) {
    return opt_string(h.get_global_state(a[0].s));
  };
  static const HostCode set_global = [](WasmHostState& h, Args& a) {
    // A map of its own: the same key in the workspace state keeps its separate value.
    h.global_state.insert_or_assign(std::move(a[0].s), std::move(a[1].s));
    return ok();
  };
  table.insert_or_assign("on-did-create-files", &created);
  table.insert_or_assign("on-did-rename-files", &renamed);
  table.insert_or_assign("on-did-delete-files", &deleted);
  table.insert_or_assign("get-workspace-state", &get_workspace);
  table.insert_or_assign("set-workspace-state", &set_workspace);
  table.insert_or_assign("get-global-state", &get_global);
  table.insert_or_assign("set-global-state", &set_global);
}

} // namespace tarn::extension_wasm
