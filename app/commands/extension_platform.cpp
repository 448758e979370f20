// The extension platform commands: `list_available_extensions`, `extension_platform_init_data`
// and `extension_platform_bootstrap`, over tarn-extension-host's discovery, init data and
// bootstrap.
#include "codecs/extension_host.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/resources.hpp"
#include "tarn/extension_host/discovery.hpp"
#include "tarn/extension_host/init_data.hpp"
#include "tarn/extension_host/platform.hpp"
#include "tarn/extension_host/supervisor.hpp"
#include "tarn/json/record.hpp"

namespace tarn::app::commands {
namespace {

namespace eh = extension_host;

// Lists the extensions found on disk, prepares the extension host's init data and brings the
// platform up. The listing and the init data scan the search folders on every call and keep no
// result here. The bootstrap needs the shared Supervisor to be registered already, but can do
// without a WebAssembly runtime.
Reply list_available_extensions(Call& call) {
  const auto config = extension_platform_config(call.app());
  return json::to_json_string(eh::scan_extensions(config, eh::extension_search_paths(config)));
}

Reply extension_platform_init_data(Call& call) {
  const auto config = extension_platform_config(call.app());
  const auto records = eh::scan_extensions(config, eh::extension_search_paths(config));
  // The document goes out as one JSON string holding its text, not as a nested value, so the
  // receiver has to parse it once more.
  return reply_string(
      eh::write_extension_host_init_data(eh::build_init_data(eh::init_data_extensions(records))));
}

// Stands in for the WebAssembly runtime in a build without it: every load fails.
class NoWasmRuntime final : public eh::WasmExtensionLoader {
public:
  // Returned text means failure; an empty optional would report a successful load.
  std::optional<std::string> load_extension(const extensions::DiscoveredExtension&) override {
    return std::string("WebAssembly runtime not built");
  }
};

Reply extension_platform_bootstrap(Call& call) {
  auto sup = TARN_TRY(call.state<eh::Supervisor>("supervisor"));
  // try_get is used because a missing loader is a normal case here, unlike a missing supervisor,
  // which ends the call.
  std::shared_ptr<eh::WasmExtensionLoader> loader =
      call.app().states().try_get<eh::WasmExtensionLoader>();
  if (!loader)
    loader = std::make_shared<NoWasmRuntime>();
  App& app = call.app();
  // Holds App by reference, so App must outlive any copy of this function that the bootstrap
  // keeps.
  auto emit = [&app](const std::string& name, const std::string& payload) {
    app.emit_event_json(name, payload);
  };
  auto b = eh::bootstrap(extension_platform_config(app), *sup, std::move(loader), emit);
  if (!b)
    return std::unexpected(b.error().message());
  return json_reply_bootstrap(*b);
}

} // namespace

void register_extension_platform(CommandTable& table, App&) {
  table.async("list_available_extensions", list_available_extensions);
  table.async("extension_platform_init_data", extension_platform_init_data);
  table.async("extension_platform_bootstrap", extension_platform_bootstrap);
}

} // namespace tarn::app::commands
