// Host code of task providers, task runs, debug adapters, debug sessions and breakpoints: only
// bookkeeping in the extension's host state and log records; no task, process or adapter starts.
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

using namespace hv;

// Keeps the descriptor as one line of text: "x", "y" and the items "a" and "b" give "x:y:a,b".
// With no items the text still ends in a colon, "x:y:". The parts are not escaped, so the text is
// not meant to be split again.
std::expected<std::uint64_t, std::string>
WasmHostState::register_debug_adapter_descriptor(std::string first, std::string second,
                                                 std::vector<std::string> items) {
  std::string text = std::move(first) + ":" + second + ":";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      text += ',';
    text += items[i];
  }
  const std::uint64_t id = issue_id(next_debug_adapter_id);
  debug_adapters.insert_or_assign(id, std::move(text));
  return id;
}

// Logs the first field of the configuration and answers 0 each time, drawing no id from a
// sequence. A configuration without fields makes at() throw.
std::expected<std::uint64_t, std::string> WasmHostState::start_debug_session(Value configuration) {
  log::info(kTarget, "[wasm-ext] start_debug_session: {}", log_text(configuration.items.at(0).s));
  return 0;
}

// Only the number of breakpoints is used; the list is released on return, which is why
// get-breakpoints answers an empty list.
std::expected<void, std::string> WasmHostState::add_breakpoints(std::vector<Value> breakpoints) {
  log::info(kTarget, "[wasm-ext] add_breakpoints: {} bps", breakpoints.size());
  return {};
}

const HostCodeList& tasks_debug_host_code() {
  static const HostCode register_task_provider = [](WasmHostState& h, Args& a) {
    // Task providers draw from their own counter, separate from debug adapters, so the same number
    // may stand for one of each. An id is only meaningful to the matching unregister call.
    const std::uint64_t id = WasmHostState::issue_id(h.next_task_provider_id);
    h.task_providers.insert_or_assign(id, std::move(a[0].s));
    return ok_u64(id);
  };
  static const HostCode unregister_task_provider = [](WasmHostState& h, Args& a) {
    // Erasing an id that is not there does nothing, so unregistering twice is harmless.
    h.task_providers.erase(a[0].u);
    return nothing();
  };
  static const HostCode execute_task = [](WasmHostState&, Args& a) {
    // The second field of the task is logged and the rest is ignored. The 0 answered refers to no
    // stored run.
    log::info(kTarget, "[wasm-ext] execute_task: {}", log_text(a[0].items.at(1).s));
    return ok_u64(0);
  };
  static const HostCode fetch_tasks = [](WasmHostState&, Args&) { return wasm::make_list({}); };
  static const HostCode register_debug_adapter_descriptor = [](WasmHostState& h, Args& a) {
    // The strings are moved out of the arguments, which are not read again after this call.
    auto r = h.register_debug_adapter_descriptor(std::move(a[0].s), std::move(a[1].s),
                                                 read_strings(a[2]));
    return result(r, [](std::uint64_t id) { return u64(id); });
  };
  static const HostCode unregister_debug_adapter_descriptor = [](WasmHostState& h, Args& a) {
    h.debug_adapters.erase(a[0].u);
    return nothing();
  };
  static const HostCode start_debug_session = [](WasmHostState& h, Args& a) {
    return result(h.start_debug_session(std::move(a[0])), [](std::uint64_t id) { return u64(id); });
  };
  static const HostCode add_breakpoints = [](WasmHostState& h, Args& a) {
    return result(h.add_breakpoints(std::move(a[0].items)));
  };
  // Answers ok whatever it is given, since add_breakpoints stores nothing that could be removed.
  static const HostCode remove_breakpoints = [](WasmHostState&, Args&) { return ok_unit(); };
  static const HostCode get_breakpoints = [](WasmHostState&, Args&) { return wasm::make_list({}); };
  // The names are what the extension imports, and the entries point to the static host codes
  // above, which therefore live as long as the table.
  static const HostCodeList table = {
      {"register-task-provider", &register_task_provider},
      {"unregister-task-provider", &unregister_task_provider},
      {"execute-task", &execute_task},
      {"fetch-tasks", &fetch_tasks},
      {"register-debug-adapter-descriptor", &register_debug_adapter_descriptor},
      {"unregister-debug-adapter-descriptor", &unregister_debug_adapter_descriptor},
      {"start-debug-session", &start_debug_session},
      {"add-breakpoints", &add_breakpoints},
      {"remove-breakpoints", &remove_breakpoints},
      {"get-breakpoints", &get_breakpoints},
  };
  return table;
}

} // namespace tarn::extension_wasm
