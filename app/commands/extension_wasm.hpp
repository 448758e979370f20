// The runtime of WebAssembly extensions: one linker holding WASI and every host import, and,
// behind one lock, the loaded extensions (each with its own store and host state) together with
// the documents and workspace folders the editor synced. Guest code only ever runs under the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/extension_platform.hpp"
#include "tarn/extensions/discovered.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "wit/host_state.hpp"

namespace tarn::app::commands {

struct LoadedWasmExtension {
  std::string id;
  std::shared_ptr<const wasm::CompiledComponent> component;
  std::unique_ptr<wasm::ComponentStore> store; // owns the host state
  wasm::ExtensionApi api;
};

// Also the loader the extension host's bootstrap hands WebAssembly extensions to.
class WasmExtensionRuntime final : public extension_platform::WasmExtensionLoader {
public:
  // Builds the linker: "add WASI to linker: …" or "add WIT bindings to linker: …" on failure.
  static std::expected<std::shared_ptr<WasmExtensionRuntime>, std::string> create();

  // Compiles, instantiates and activates the record's component; replaces an extension loaded
  // under the same id only once the new one is active. Answers the error text on failure.
  std::optional<std::string> load_extension(const extensions::DiscoveredExtension& record) override;
  // Calls `deactivate` (its failure ignored) and drops the extension; an unknown id is no error.
  std::optional<std::string> unload_extension(std::string_view id);
  std::vector<std::string> list_extensions();

  // Documents and folders copied into every extension loaded later and into the loaded ones.
  void sync_document(const std::string& uri, const std::string& language_id,
                     const std::string& text);
  void sync_workspace_folders(const std::vector<std::string>& folders);

  // Runs `fn` on a loaded extension under the runtime lock; false when the id is not loaded.
  bool with_extension(std::string_view id, const std::function<void(LoadedWasmExtension&)>& fn);

private:
  WasmExtensionRuntime() = default;

  wasm::Linker linker_;
  std::mutex mutex_;
  std::unordered_map<std::string, LoadedWasmExtension> extensions_;
  std::unordered_map<std::string, wit::SyncedDocument> documents_;
  std::vector<std::string> workspace_folders_;
};

// The record `wasm_load_extension` loads: the id as id, name and display name, version "0.0.0",
// the path's parent as `path` ("." when it has none) and its file name as `wasmBinary`.
extensions::DiscoveredExtension command_record(const std::string& id, const std::string& wasm_path);

} // namespace tarn::app::commands
