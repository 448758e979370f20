// Host code of editor navigation and workspace edits: every request is accepted and answered ok;
// no document, editor or file changes.
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_wasm {

using namespace hv;

std::expected<void, std::string>
WasmHostState::diff_editor_open(std::string left, std::string right, std::string title) {
  log::info(kTarget, "[wasm-ext] diff_editor_open: {} vs {} ({})", log_text(left), log_text(right),
            log_text(title));
  return {};
}

const HostCodeList& editor_host_code() {
  static const HostCode apply_workspace_edit = [](WasmHostState&, Args&) {
    return ok_unit(); // the edit was lifted whole and is released
  };
  static const HostCode show_text_document_at = [](WasmHostState&, Args& a) {
    log::info(kTarget, "[wasm-ext] show_text_document_at: {}", log_text(a[0].s));
    return ok_unit();
  };
  static const HostCode diff_editor_open = [](WasmHostState& h, Args& a) {
    return result(h.diff_editor_open(std::move(a[0].s), std::move(a[1].s), std::move(a[2].s)));
  };
  static const HostCode close_active_editor = [](WasmHostState&, Args&) { return ok_unit(); };
  static const HostCodeList table = {
      {"apply-workspace-edit", &apply_workspace_edit},
      {"show-text-document-at", &show_text_document_at},
      {"diff-editor-open", &diff_editor_open},
      {"close-active-editor", &close_active_editor},
  };
  return table;
}

} // namespace tarn::extension_wasm
