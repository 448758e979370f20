// The platform status, the bootstrap and its WebAssembly loading thread.
#include "tarn/extension_host/platform.hpp"

#include <pthread.h>

#include <thread>

#include "common.hpp"
#include "tarn/extension_host/discovery.hpp"
#include "tarn/extension_host/init_data.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/log.hpp"

namespace tarn::extension_host {

using extensions::DiscoveredExtension;
using extensions::ExtensionKind;

// Scans the search folders afresh on each call, so the count can differ from the set a running
// host was started with.
PlatformStatus platform_status(const PlatformConfig& config, Supervisor& supervisor) {
  PlatformStatus s;
  s.host = supervisor.status();
  s.extension_count = scan_extensions(config, extension_search_paths(config)).size();
  return s;
}

// A failed load is logged and the loop goes on. The event carries `count` as given, not the number
// that succeeded: with three in the list and one failing, it still says "3".
void load_wasm_extensions(const std::vector<DiscoveredExtension>& list, WasmExtensionLoader& loader,
                          std::size_t count, const EventSink& emit) {
  for (const auto& e : list)
    if (auto error = loader.load_extension(e))
      log::warn(kPlatformLogTarget, "[platform] failed to load WASM ext {}: {}", e.id, *error);
  log::info(kPlatformLogTarget, "[platform] {} WASM extensions loaded, emitting ready event",
            count);
  emit("tarn-wasm-extensions-ready", std::to_string(count));
}

namespace {

// Keeps only the WASM records that name a binary. When none do, no thread starts and the ready
// event is not sent.
void start_wasm_loading(const std::vector<DiscoveredExtension>& records,
                        std::shared_ptr<WasmExtensionLoader> loader, EventSink emit) {
  std::vector<DiscoveredExtension> wasm;
  for (const auto& e : records)
    if (e.kind == ExtensionKind::wasm && e.wasm_binary)
      wasm.push_back(e);
  if (wasm.empty())
    return;
  // Taken before the list is moved into the thread's closure.
  const std::size_t n = wasm.size();
  log::info(kPlatformLogTarget, "[platform] loading {} WASM extensions in background", n);
  // Nothing joins this thread and it can outlive the bootstrap call, so it owns its list, loader
  // and emitter instead of referring to the caller's.
  std::thread([list = std::move(wasm), loader = std::move(loader), emit = std::move(emit), n] {
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "wasm-ext-setup");
    load_wasm_extensions(list, *loader, n, emit);
  }).detach();
}

} // namespace

// One scan serves the returned list, the init data, the host start and the WASM loading. A failed
// start returns before the loading begins, so no ready event follows it.
std::expected<Bootstrapped, ExtensionHostError>
bootstrap(const PlatformConfig& config, Supervisor& supervisor,
          std::shared_ptr<WasmExtensionLoader> loader, EventSink emit) {
  Bootstrapped b;
  b.extensions = scan_extensions(config, extension_search_paths(config));
  b.init_data_json =
      write_extension_host_init_data(build_init_data(init_data_extensions(b.extensions)));
  // The start looks the runtime up (a live host keeps the one it runs on) and takes this scan for
  // the init data, so neither Node's version run nor the scan is repeated.
  auto started = supervisor.start_scanned(config, &b.extensions);
  if (!started)
    return std::unexpected(std::move(started.error()));
  b.runtime = std::move(started->runtime);
  b.port = started->port;
  start_wasm_loading(b.extensions, std::move(loader), std::move(emit));
  b.builtin_extensions_dir = path_text(builtin_extensions_dir(config));
  b.global_storage_dir = path_text(extensions::global_storage_dir());
  b.server_script = path_text(extension_host_script_path(config));
  b.user_extensions_dir = path_text(extensions::extensions_dir());
  return b;
}

} // namespace tarn::extension_host
