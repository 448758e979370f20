// The extension host commands: `extension_platform_stop`, `extension_platform_restart` and
// `extension_platform_status`, over the one supervisor of tarn-extension-host.
#include "codecs/extension_host.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/resources.hpp"
#include "tarn/extension_host/platform.hpp"
#include "tarn/extension_host/supervisor.hpp"

namespace tarn::app::commands {
namespace {

namespace eh = extension_host;

// Stops, restarts and reports on the extension host through one shared Supervisor. Registration
// puts that object into the App's state registry, and the handlers fetch it from there by type.
// The platform config is not kept: the handlers that need it build it again from the App.
Reply extension_platform_stop(Call& call) {
  auto sup = TARN_TRY(call.state<eh::Supervisor>("supervisor"));
  sup->stop();
  return reply_null();
}

// The old host is stopped before the new start is tried, so a failed start returns an error with
// no host running. The status is built from the same config as the start.
Reply extension_platform_restart(Call& call) {
  auto sup = TARN_TRY(call.state<eh::Supervisor>("supervisor"));
  sup->stop();
  const auto config = extension_platform_config(call.app());
  if (auto r = sup->start(config); !r)
    return std::unexpected(r.error().message());
  return json_reply_platform_status(eh::platform_status(config, *sup));
}

Reply extension_platform_status(Call& call) {
  auto sup = TARN_TRY(call.state<eh::Supervisor>("supervisor"));
  return json_reply_platform_status(
      eh::platform_status(extension_platform_config(call.app()), *sup));
}

} // namespace

void register_ext_host(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<eh::Supervisor>());
  table.async("extension_platform_stop", extension_platform_stop);
  table.async("extension_platform_restart", extension_platform_restart);
  table.async("extension_platform_status", extension_platform_status);
}

} // namespace tarn::app::commands
