// The extension platform as the web interface brings it up: the bootstrap (scan, start the host
// when none is alive, hand the WebAssembly extensions to their runtime on a thread of its own)
// and the platform status (the host's status with the number of discovered extensions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn/extension_host/config.hpp"
#include "tarn/extension_host/error.hpp"
#include "tarn/extension_host/node_runtime.hpp"
#include "tarn/extension_host/supervisor.hpp"
#include "tarn/extensions/discovered.hpp"

namespace tarn::extension_host {

struct PlatformStatus {
  std::size_t extension_count = 0;
  HostStatus host;
};

PlatformStatus platform_status(const PlatformConfig& config, Supervisor& supervisor);

// Loads one WebAssembly extension for the bootstrap's loading thread: nothing on success, else
// the error text. The implementation takes its own lock for the whole load.
class WasmExtensionLoader {
public:
  virtual ~WasmExtensionLoader() = default;
  virtual std::optional<std::string> load_extension(const extensions::DiscoveredExtension& e) = 0;
};

// Sends an event (name, JSON payload) to the web interface.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

struct Bootstrapped {
  std::vector<extensions::DiscoveredExtension> extensions;
  std::string init_data_json;
  NodeRuntime runtime;
  std::uint16_t port = 0;
  // The folders and the script, as UTF-8 text.
  std::string builtin_extensions_dir;
  std::string global_storage_dir;
  std::string server_script;
  std::string user_extensions_dir;
};

// Scans, starts the host when none is alive and, when the scan finds WebAssembly extensions,
// starts a detached thread that loads them and then sends "tarn-wasm-extensions-ready".
std::expected<Bootstrapped, ExtensionHostError>
bootstrap(const PlatformConfig& config, Supervisor& supervisor,
          std::shared_ptr<WasmExtensionLoader> loader, EventSink emit);

// The loading thread's body: loads each extension in order (a failure is one warning), then
// sends "tarn-wasm-extensions-ready" with `count`.
void load_wasm_extensions(const std::vector<extensions::DiscoveredExtension>& list,
                          WasmExtensionLoader& loader, std::size_t count, const EventSink& emit);

} // namespace tarn::extension_host
