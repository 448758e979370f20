// The application context: the configuration compiled into the program (identity, the main
// window, web view security, the updater's plugin settings), the package information and the
// permission set that gates every page call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/desktop/backend.hpp"
#include "tarn/json/value.hpp"

namespace tarn::app {

// One entry of the configuration's window list.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html"; // a page of the embedded interface
  std::string title;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::uint32_t min_width = 0; // 0: not set
  std::uint32_t min_height = 0;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool drag_drop_enabled = true;
  std::string title_bar_style = "visible";
  bool hidden_title = false;
  bool use_https_scheme = false;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, shadow = true, fullscreen = false, maximized = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;      // development server address
  std::string frontend_dist;
  std::string csp;          // empty: none set by the configuration
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> icons;
  // Plugin name -> settings ("updater" -> {"endpoints": [...], "pubkey": "..."}).
  std::map<std::string, json::Value> plugins;
};

// One grant of a framework command: where the call may come from.
struct CommandGrant {
  bool local = true;                       // local pages; otherwise remote with a pattern
  std::string remote_pattern;              // address pattern of a remote grant
  std::vector<std::string> windows;        // glob patterns over window labels
  std::vector<std::string> webviews;       // glob patterns over web view labels
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed; // by full command name
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool app_permissions = false; // the application defines no permissions for its commands
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::string default_window_icon; // 32x32 RGBA, 4,096 bytes
  PermissionTable permissions;
};

// The configuration is fixed at build time; this is the one instance, built on first use.
const AppConfig& app_config();
// The whole context, built once (start-up calls it on its context thread).
AppContext app_context();
PermissionTable resolve_permissions();

// The embedded interface's own scheme: its pages are the application's local pages.
inline constexpr std::string_view kEmbeddedScheme = "tarn";

// A page address is local when it belongs to the embedded interface.
bool is_local_page(std::string_view address);

// The embedded pages' content security policy, from their own script hashes.
std::string embedded_csp();

// The gate's verdict for one call.
struct GateVerdict {
  enum class Route { refused, plugin, dispatcher } route = Route::refused;
  std::string error;      // for refused: "Command {} not allowed by ACL"
  std::string plugin;     // for plugin: the plugin's name
  std::string command;    // for plugin: the plugin's command
};
GateVerdict gate(const PermissionTable& table, const desktop::IncomingCall& call);

// Glob match over a whole label ("*" any run, "?" one character), case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace tarn::app
