// The runtime's lifecycle: the linker with WASI and the host world, loading (compile,
// instantiate, activate) and unloading extensions, and the documents and folders copied into
// every extension's host state.
#include "tarn/extension_wasm/runtime.hpp"

#include <algorithm>
#include <filesystem>

#include "tarn/extension_wasm/bridges/lsp_bridge.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/log_text.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"
#include "wasi/wasi.hpp"

namespace tarn::extension_wasm {

std::expected<std::shared_ptr<WasmExtensionRuntime>, std::string> WasmExtensionRuntime::create() {
  // The engine: one store proves that the platform and an isolate come up.
  if (auto probe = wasm::ComponentStore::create(); !probe)
    return std::unexpected("failed to create the WebAssembly engine: " + probe.error().message());
  std::shared_ptr<WasmExtensionRuntime> rt(new WasmExtensionRuntime());
  if (auto r = wasm::wasi::add_to_linker(rt->linker_); !r)
    return std::unexpected("add WASI to linker: " + r.error().message());
  if (auto r = add_to_linker(rt->linker_); !r)
    return std::unexpected("add WIT bindings to linker: " + r.error().message());
  return rt;
}

std::optional<std::string>
WasmExtensionRuntime::load_extension(const extensions::DiscoveredExtension& record) {
  if (!record.wasm_binary)
    return "manifest has no wasm_binary";
  const std::filesystem::path file = std::filesystem::path(record.path) / *record.wasm_binary;
  const std::string file_text = utf8_lossy(file.native());
  log::info(kHostLogTarget, "loading WASM extension: {} from {}", record.id, file_text);

  std::lock_guard lock(mutex_);
  // The store comes first so that the core modules compile in the engine they will run in.
  auto store = wasm::ComponentStore::create();
  if (!store)
    return "failed to instantiate " + record.id + ": " + store.error().message();
  auto compiled = wasm::load_component_file(file, store->get());
  if (!compiled)
    return compiled.error().message();

  auto state = std::make_unique<WasmHostState>();
  state->extension_id = record.id;
  state->extension_path = record.path;
  state->extension_version = record.version;
  state->documents = documents_;
  state->workspace_folders = workspace_folders_;
  (*store)->data = std::move(state);

  auto api = wasm::ExtensionApi::instantiate(**store, **compiled, linker_);
  if (!api)
    return "failed to instantiate " + record.id + ": " + api.error().message();

  auto activated = api->call(**store, 0, {});
  if (!activated)
    return "activate failed for " + record.id + ": " + activated.error().message();
  if (*activated && (*activated)->u == 1)
    return "extension " + record.id + " returned error: " + (*activated)->items.at(0).s;

  log::info(kHostLogTarget, "loaded WASM extension: {}", record.id);
  // A replaced extension is destroyed here, without `deactivate`; the new one takes its place.
  LoadedWasmExtension loaded{record.id, *compiled, std::move(*store), std::move(*api)};
  if (auto* old = find_locked(record.id))
    *old = std::move(loaded);
  else
    extensions_.push_back(std::move(loaded));
  return std::nullopt;
}

std::optional<std::string> WasmExtensionRuntime::unload_extension(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(extensions_, id, &LoadedWasmExtension::id);
  if (it == extensions_.end())
    return std::nullopt;
  LoadedWasmExtension removed = std::move(*it);
  extensions_.erase(it);
  const std::size_t deactivate = 1;
  (void)removed.api.call(*removed.store, deactivate, {});
  log::info(kHostLogTarget, "unloaded WASM extension: {}", id);
  return std::nullopt;
}

std::vector<std::string> WasmExtensionRuntime::list_extensions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(extensions_.size());
  for (auto& ext : extensions_)
    ids.push_back(ext.id);
  return ids;
}

void WasmExtensionRuntime::sync_document(const std::string& uri, const std::string& language_id,
                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  // Assigning into an entry that exists reuses its buffers: a re-sync of a large document writes
  // into memory already mapped instead of faulting in fresh pages for every copy.
  auto store = [&](SyncedDocument& d) {
    d.text.assign(text);
    d.language_id.assign(language_id);
  };
  store(documents_[uri]);
  constexpr std::string_view kFileScheme = "file://";
  const std::string path =
      std::string_view(uri).starts_with(kFileScheme) ? uri.substr(kFileScheme.size()) : uri;
  for (auto& ext : extensions_) {
    auto& state = host_state(*ext.store);
    store(state.documents[uri]);
    // A file open in the extension's tsserver is opened again with the new text.
    if (state.tsserver_open_files.erase(path))
      TsServerBridge::open_file(state, path);
  }
}

void WasmExtensionRuntime::close_document(const std::string& uri) {
  std::lock_guard lock(mutex_);
  documents_.erase(uri);
  for (auto& ext : extensions_)
    host_state(*ext.store).documents.erase(uri);
}

void WasmExtensionRuntime::sync_workspace_folders(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  workspace_folders_ = folders;
  for (auto& ext : extensions_)
    host_state(*ext.store).workspace_folders = folders;
}

LoadedWasmExtension* WasmExtensionRuntime::find_locked(std::string_view id) {
  auto it = std::ranges::find(extensions_, id, &LoadedWasmExtension::id);
  return it == extensions_.end() ? nullptr : &*it;
}

LoadedWasmExtension* WasmExtensionRuntime::Session::find(std::string_view id) {
  return rt_.find_locked(id);
}

bool WasmExtensionRuntime::with_extension(std::string_view id,
                                          const std::function<void(LoadedWasmExtension&)>& fn) {
  std::lock_guard lock(mutex_);
  auto* ext = find_locked(id);
  if (!ext)
    return false;
  fn(*ext);
  return true;
}

extensions::DiscoveredExtension command_record(const std::string& id,
                                               const std::string& wasm_path) {
  namespace fs = std::filesystem;
  extensions::DiscoveredExtension d;
  d.id = d.name = d.display_name = id;
  d.version = "0.0.0";
  const fs::path p(wasm_path);
  // No parent at all (an empty path or a root) gives "."; a bare file name gives "".
  const bool no_parent = wasm_path.empty() || p == p.root_path();
  d.path = no_parent ? "." : utf8_lossy(p.parent_path().native());
  const fs::path name = p.filename();
  d.wasm_binary = (name == "." || name == "..") ? "" : utf8_lossy(name.native());
  d.kind = extensions::ExtensionKind::wasm;
  d.source = "user";
  d.builtin = false;
  return d;
}

} // namespace tarn::extension_wasm
