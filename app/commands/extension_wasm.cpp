// The WebAssembly extension runtime and its three lifecycle commands.
#include "commands/extension_wasm.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/log.hpp"
#include "tarn/utf8.hpp"
#include "wasi/wasi.hpp"
#include "wit/host_api.hpp"
#include "wit/lsp_bridge.hpp"

namespace tarn::app::commands {
namespace {

constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm";

} // namespace

std::expected<std::shared_ptr<WasmExtensionRuntime>, std::string> WasmExtensionRuntime::create() {
  // The engine: one store proves that the platform and an isolate come up.
  if (auto probe = wasm::ComponentStore::create(); !probe)
    return std::unexpected("failed to create the WebAssembly engine: " + probe.error().message());
  std::shared_ptr<WasmExtensionRuntime> rt(new WasmExtensionRuntime());
  if (auto r = wasm::wasi::add_to_linker(rt->linker_); !r)
    return std::unexpected("add WASI to linker: " + r.error().message());
  if (auto r = wit::add_to_linker(rt->linker_); !r)
    return std::unexpected("add WIT bindings to linker: " + r.error().message());
  return rt;
}

std::optional<std::string>
WasmExtensionRuntime::load_extension(const extensions::DiscoveredExtension& record) {
  if (!record.wasm_binary)
    return "manifest has no wasm_binary";
  const std::filesystem::path file = std::filesystem::path(record.path) / *record.wasm_binary;
  const std::string file_text = utf8_lossy(file.native());
  log::info(kTarget, "loading WASM extension: {} from {}", record.id, file_text);

  std::lock_guard lock(mutex_);
  auto compiled = wasm::load_component_file(file);
  if (!compiled)
    return compiled.error().message();

  auto store = wasm::ComponentStore::create();
  if (!store)
    return "failed to instantiate " + record.id + ": " + store.error().message();
  auto state = std::make_unique<wit::WasmHostState>();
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

  log::info(kTarget, "loaded WASM extension: {}", record.id);
  // A replaced extension is destroyed here, without `deactivate`.
  extensions_.insert_or_assign(
      record.id, LoadedWasmExtension{record.id, *compiled, std::move(*store), std::move(*api)});
  return std::nullopt;
}

std::optional<std::string> WasmExtensionRuntime::unload_extension(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = extensions_.find(std::string(id));
  if (it == extensions_.end())
    return std::nullopt;
  LoadedWasmExtension removed = std::move(it->second);
  extensions_.erase(it);
  const std::size_t deactivate = 1;
  (void)removed.api.call(*removed.store, deactivate, {});
  log::info(kTarget, "unloaded WASM extension: {}", id);
  return std::nullopt;
}

std::vector<std::string> WasmExtensionRuntime::list_extensions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(extensions_.size());
  for (auto& [id, _] : extensions_)
    ids.push_back(id);
  return ids;
}

void WasmExtensionRuntime::sync_document(const std::string& uri, const std::string& language_id,
                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  documents_[uri] = {text, language_id};
  std::string_view path = uri;
  if (path.starts_with("file://"))
    path.remove_prefix(7);
  for (auto& [_, ext] : extensions_) {
    auto& state = wit::host_state(*ext.store);
    state.documents[uri] = {text, language_id};
    // A file open in the extension's tsserver is opened again with the new text.
    if (state.tsserver_open_files.erase(std::string(path)))
      wit::TsServerBridge::open_file(state, std::string(path));
  }
}

void WasmExtensionRuntime::sync_workspace_folders(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  workspace_folders_ = folders;
  for (auto& [_, ext] : extensions_)
    wit::host_state(*ext.store).workspace_folders = folders;
}

bool WasmExtensionRuntime::with_extension(std::string_view id,
                                          const std::function<void(LoadedWasmExtension&)>& fn) {
  std::lock_guard lock(mutex_);
  auto it = extensions_.find(std::string(id));
  if (it == extensions_.end())
    return false;
  fn(it->second);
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

namespace {

Reply wasm_load_extension(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto path = TARN_TRY(decode_arg_string(call, "wasmPath"));
  if (auto e = rt->load_extension(command_record(id, path)))
    return std::unexpected(std::move(*e));
  return reply_null();
}

Reply wasm_unload_extension(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  if (auto e = rt->unload_extension(id))
    return std::unexpected(std::move(*e));
  return reply_null();
}

Reply wasm_list_extensions(Call& call) {
  auto rt = TARN_TRY(call.state<WasmExtensionRuntime>("state"));
  auto ids = rt->list_extensions();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (auto& id : ids)
      w.string(id);
    w.end_array();
  });
}

} // namespace

void register_extension_wasm(CommandTable& table, App& app) {
  auto rt = WasmExtensionRuntime::create();
  if (!rt) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarn: fatal: failed to initialize WASM runtime: %s\n",
                 rt.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  app.states().manage<extension_platform::WasmExtensionLoader>(*rt);
  app.states().manage(std::move(*rt));
  table.async("wasm_load_extension", wasm_load_extension);
  table.async("wasm_unload_extension", wasm_unload_extension);
  table.async("wasm_list_extensions", wasm_list_extensions);
}

} // namespace tarn::app::commands
