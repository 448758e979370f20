// The extension platform: discovery (the search folders, the built-in folder, the two manifest
// readers, the classification of a folder, and the scan that keeps the newest version of each
// id), the extension host's init data, the lookups of Node.js and of the host script, the
// platform status and the bootstrap that brings the platform up. Nothing is cached; every call
// reads the folders again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/extension_host.hpp"
#include "tarn/extensions/discovered.hpp"

namespace tarn::app {
class App;
}
namespace tarn::app::commands::ext_host {
class ExtensionPlatformSupervisor;
}

namespace tarn::app::commands::extension_platform {

// The user extensions folder, then the built-in one; canonical where possible, duplicates
// dropped. A development build (TARN_DEV_FALLBACKS) adds folders of the source tree.
std::vector<std::filesystem::path> extension_search_paths(const App& app);
std::filesystem::path builtin_extensions_dir(const App& app);

// Sorted by id bytes; unreadable folders and broken manifests are left out silently.
std::vector<extensions::DiscoveredExtension>
scan_extensions(const App& app, const std::vector<std::filesystem::path>& search_paths);

std::expected<extensions::DiscoveredExtension, std::string>
read_package_json_extension(const App& app, const std::filesystem::path& folder);
std::expected<extensions::DiscoveredExtension, std::string>
read_tarn_toml_extension(const App& app, const std::filesystem::path& folder);

// ("builtin", true), ("user", false) or ("external", false), by whole path components.
std::pair<std::string, bool> classify_extension_location(const App& app,
                                                         const std::filesystem::path& folder);

// A version-4 UUID from the kernel's random source, hyphenated lower-case hex (36 characters).
std::string uuid_v4();
// The current UTC time as RFC 3339: seconds, then a 3-, 6- or 9-digit fraction only when it is
// not zero, then "+00:00".
std::string rfc3339_utc_now();

// --- Init data -------------------------------------------------------------------------------

// A path as the path of a "file" URI: backslashes become "/", a leading "/" is ensured.
std::string to_slash_path(std::string_view text);
// The host's description of a packaged extension; nothing for WebAssembly extensions and for
// packages with neither "main" nor "browser".
std::optional<InitDataExtension> to_init_data_extension(const extensions::DiscoveredExtension& e);
std::vector<InitDataExtension>
init_data_extensions(const std::vector<extensions::DiscoveredExtension>& records);
// A new document: fresh telemetry UUIDs and time stamp, the extensions copied.
ExtensionHostInitData build_init_data(const std::vector<InitDataExtension>& extensions);

// --- Node.js and the host script --------------------------------------------------------------

struct NodeRuntime {
  std::string path;
  std::optional<std::string> version;
  std::string source; // "bundled" or "system"
  bool bundled = false;
};

inline constexpr std::string_view kNodeNotFound =
    "Node runtime not found. Bundle Node with TARN or install Node.js (>=18).";

// TARN_NODE_BINARY, then "node/node", "bin/node" and "node" in the resources folder ("bundled"),
// then "node" on PATH ("system").
std::expected<NodeRuntime, std::string> find_node_runtime(const App& app);
// The path `find_node_runtime` picks when its first candidate answers: the first bundled path
// with something at it, else "node". Nothing is run.
std::string likely_node_runtime_path(const App& app);
// True when `path --version` could be started and waited for, whatever its exit code.
bool probe_node_version(const std::string& path);
// The trimmed standard output of `path --version`, when it is valid UTF-8 and not empty.
std::optional<std::string> node_version(const std::string& path);
// "extension-host/server.cjs" in the resources folder.
std::filesystem::path extension_host_script_path(const App& app);

// --- Platform status and bootstrap ------------------------------------------------------------

// The seven-key status object (key-sorted) as JSON text.
std::expected<std::string, std::string> platform_status(const App& app,
                                                        ext_host::ExtensionPlatformSupervisor& sup);

// Loads one WebAssembly extension for the bootstrap's loading thread: nothing on success, else
// the error text. The implementation takes its own lock for the whole load. The WebAssembly
// runtime registers itself under this type in the state registry.
class WasmExtensionLoader {
public:
  virtual ~WasmExtensionLoader() = default;
  virtual std::optional<std::string> load_extension(const extensions::DiscoveredExtension& e) = 0;
};

// The bootstrap result (nine keys, key-sorted) as JSON text. Starts the host when none is alive
// and, when the scan finds WebAssembly extensions, a detached thread that loads them and then
// sends "tarn-wasm-extensions-ready".
std::expected<std::string, std::string> bootstrap(App& app,
                                                  ext_host::ExtensionPlatformSupervisor& sup,
                                                  std::shared_ptr<WasmExtensionLoader> loader);
// The loading thread's body: loads each extension in order (a failure is one warning), then
// sends "tarn-wasm-extensions-ready" with `count`.
void extension_platform_setup(App& app, std::vector<extensions::DiscoveredExtension> list,
                              std::shared_ptr<WasmExtensionLoader> loader, std::size_t count);

} // namespace tarn::app::commands::extension_platform
