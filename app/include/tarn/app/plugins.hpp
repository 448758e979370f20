// The framework plugins a page reaches with "plugin:<plugin>|<command>" once the permission gate
// lets the call through: the dialog and shell plugins that start-up adds, and the built-in ones.
#pragma once

#include <map>
#include <string>

#include "tarn/app/app.hpp"
#include "tarn/app/call.hpp"
#include "tarn/app/context.hpp"

namespace tarn::app {

using PluginCommand = Reply (*)(Call& call);

class Plugins {
public:
  void add(const std::string& plugin, std::map<std::string, PluginCommand> commands) {
    plugins_[plugin] = std::move(commands);
  }
  // Answers the call: "plugin {} not found", "Command {} not found" or the command's reply.
  void invoke(App& app, const GateVerdict& verdict, desktop::IncomingCall call) const;

private:
  std::map<std::string, std::map<std::string, PluginCommand>> plugins_;
};

// The dialog and shell plugins.
void add_dialog_plugin(Plugins& plugins);
void add_shell_plugin(Plugins& plugins);
// The framework's built-in plugins (app, event, window, webview, path, image, resources, menu,
// tray) with the commands this system serves.
void add_core_plugins(Plugins& plugins);

} // namespace tarn::app
