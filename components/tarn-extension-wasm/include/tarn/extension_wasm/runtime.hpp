// tarn-extension-wasm: the runtime of WebAssembly extensions. It owns the guest code (each
// extension's compiled component, its store and activation), the host world the guests import
// (WASI and every host function of the extension world, acting on each extension's own host
// state), the language-server and TypeScript-server bridges behind two of those functions, and the
// rules by which one request asks every loaded extension (fan_out.hpp). It does not decode
// commands or write JSON replies: the command layer turns arguments into world values and answers
// into replies.
//
// The runtime: one linker holding WASI and every host import, and, behind one lock, the loaded
// extensions (each with its own store and host state) together with the documents and workspace
// folders the editor synced. Guest code only ever runs under the lock.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/extension_host/platform.hpp"
#include "tarn/extension_wasm/host/host_state.hpp"
#include "tarn/extensions/discovered.hpp"
#include "tarn/wasm/extension_api.hpp"
#include "tarn/wasm/typed_calls.hpp"

namespace tarn::extension_wasm {

struct LoadedWasmExtension {
  std::string id;
  std::shared_ptr<const wasm::CompiledComponent> component;
  std::unique_ptr<wasm::ComponentStore> store; // owns the host state
  wasm::ExtensionApi api;
};

// Also the loader the extension host's bootstrap hands WebAssembly extensions to.
class WasmExtensionRuntime final : public extension_host::WasmExtensionLoader {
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
  // A synced document whose file an extension's TypeScript-server session has open is dropped
  // from that session's open set, so the session is sent the new text again.
  void sync_document(const std::string& uri, const std::string& language_id,
                     const std::string& text);
  void close_document(const std::string& uri);
  void sync_workspace_folders(const std::vector<std::string>& folders);

  // Runs `fn` on a loaded extension under the runtime lock; false when the id is not loaded.
  bool with_extension(std::string_view id, const std::function<void(LoadedWasmExtension&)>& fn);

  // The runtime lock held for one command, with the loaded extensions in visiting order (the
  // order they were first loaded in; a reload keeps its place).
  class Session {
  public:
    std::span<LoadedWasmExtension> extensions() { return rt_.extensions_; }
    LoadedWasmExtension* find(std::string_view id);

  private:
    friend class WasmExtensionRuntime;
    explicit Session(WasmExtensionRuntime& rt) : rt_(rt), lock_(rt.mutex_) {}
    WasmExtensionRuntime& rt_;
    std::unique_lock<std::mutex> lock_;
  };
  Session session() { return Session(*this); }

private:
  WasmExtensionRuntime() = default;
  LoadedWasmExtension* find_locked(std::string_view id);

  wasm::Linker linker_;
  std::mutex mutex_;
  std::vector<LoadedWasmExtension> extensions_; // load order
  std::unordered_map<std::string, SyncedDocument> documents_;
  std::vector<std::string> workspace_folders_;
};

// The record `wasm_load_extension` loads: the id as id, name and display name, version "0.0.0",
// the path's parent as `path` ("." when it has none) and its file name as `wasmBinary`.
extensions::DiscoveredExtension command_record(const std::string& id, const std::string& wasm_path);

} // namespace tarn::extension_wasm
