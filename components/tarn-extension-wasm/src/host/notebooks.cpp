// Host functions: notebooks. The host keeps only which texts were opened under which handle; it
// holds no cells and runs none.
#include "group_values.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

// The handle comes from the notebook counter and is the only key to the entry, so opening the same
// URI again makes a second entry with a handle of its own.
std::uint64_t WasmHostState::notebook_open_document(std::string uri) {
  const std::uint64_t handle = issue_id(next_notebook_id);
  notebooks[handle] = std::move(uri);
  return handle;
}

void add_notebook_host_code(HostCodeTable& table) {
  using namespace values;
  static const HostCode open = [](WasmHostState& h, Args& a) {
    return ok(u64(h.notebook_open_document(std::move(a[0].s))));
  };
  // Closing a handle that is not open changes nothing and still answers ok.
  static const HostCode close = [](WasmHostState& h, Args& a) {
    h.notebooks.erase(a[0].u);
    return ok();
  };
  static const HostCode cells = [](WasmHostState&, Args&) { return wasm::make_list({}); };
  // With the arguments 3 and 2 the record reads handle=3[2]. The handle is not looked up, so an
  // unknown one also gets the empty output.
  static const HostCode execute = [](WasmHostState&, Args& a) {
    log::info(kHostLogTarget, "[wasm-ext] notebook_execute_cell: handle={}[{}]", a[0].u, a[1].u);
    // notebook-cell-output { items: [] }
    return ok(wasm::make_record({wasm::make_list({})}));
  };
  // One function serves the three editing names below; it ignores its arguments and reports
  // success.
  static const HostCode accept = [](WasmHostState&, Args&) { return ok(); };
  table.insert_or_assign("notebook-open-document", &open);
  table.insert_or_assign("notebook-close-document", &close);
  table.insert_or_assign("notebook-get-cells", &cells);
  table.insert_or_assign("notebook-execute-cell", &execute);
  table.insert_or_assign("notebook-apply-edit", &accept);
  table.insert_or_assign("notebook-insert-cell", &accept);
  table.insert_or_assign("notebook-delete-cell", &accept);
}

} // namespace tarn::extension_wasm
