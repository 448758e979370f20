// The embedded application configuration, the permission set resolved from the main window's
// grant list, and the gate every page call passes before any handler runs.
#include "tarn/app/context.hpp"

#include <algorithm>

#include "tarn/ui/assets.hpp"

namespace tarn::app {
namespace {

// The maker's release feed and the public half of the key that signs release packages
// (a minisign public key, Base64 of its two lines).
constexpr std::string_view kReleaseFeed = "https://releases.orvane.dev/tarn/latest.json";
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDk3MTY1MDY5NUJCNDBDNDQKUldSRURMUmJh"
    "VkFXbDZZUlUwVVpSM0c2TEExV2lEempiSkZVTjBSTDd5ZUxXWGhsc2xPb2NkRHQK";

AppConfig build_config() {
  AppConfig c;
  // 1. identity
  c.product_name = "TARN";
  c.version = "1.1.0";
  c.identifier = "dev.orvane.tarn";
  // 2. the main window
  WindowConfig main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "TARN";
  main.width = 1280;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.decorations = false;
  main.transparent = true;
  main.visible = false; // shown by the setup hook once restored
  main.drag_drop_enabled = false;
  main.title_bar_style = "overlay";
  main.hidden_title = true;
  main.use_https_scheme = true;
  c.windows.push_back(main);
  // 3. asset-protocol scope (the framework's asset access stays disabled)
  c.asset_protocol_enabled = false;
  c.asset_protocol_scope = {"$HOME/**", "/tmp/**"};
  // 4-5. development address and front-end folder
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  // 6. icons
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  // 7. updater settings: "endpoints", then "pubkey"
  json::Value updater = json::Object{};
  updater["endpoints"] = json::Array{std::string(kReleaseFeed)};
  updater["pubkey"] = std::string(kUpdatePubkey);
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

// A 32x32 RGBA square in the product's colours.
std::string window_icon() {
  std::string px;
  px.reserve(32 * 32 * 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool edge = x < 2 || y < 2 || x > 29 || y > 29;
      px += static_cast<char>(edge ? 0x2b : 0x3d);
      px += static_cast<char>(edge ? 0x2d : 0x8b);
      px += static_cast<char>(edge ? 0x30 : 0xd6);
      px += static_cast<char>(0xff);
    }
  return px;
}

// A permission reached through the grant list: its plugin and the commands it allows.
struct Reached {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The main window's grant list expanded into permissions (default sets into their members),
// in grant order. A command reached twice gives two grants, as the resolution keeps them.
std::vector<Reached> granted_permissions() {
  return {
      // core:default -> the nine core default sets
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      // core:window explicit permissions
      {"window", {"close"}},
      {"window", {"minimize"}},
      {"window", {"start_dragging"}},
      {"window", {"toggle_maximize"}},
      {"window", {"is_maximized"}},
      // core:webview
      {"webview", {"internal_toggle_devtools"}},
      // dialog: default (allow-message, allow-save, allow-open), then the explicit ones;
      // ask and confirm are served by the message command
      {"dialog", {"message"}},
      {"dialog", {"save"}},
      {"dialog", {"open"}},
      {"dialog", {"open"}},
      {"dialog", {"save"}},
      {"dialog", {"message"}},
      {"dialog", {"message"}},
      {"dialog", {"message"}},
      // shell: default (allow-open), allow-open
      {"shell", {"open"}},
      {"shell", {"open"}},
      // log: default (allow-log)
      {"log", {"log"}},
  };
}

std::string_view scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
}

} // namespace

const AppConfig& app_config() {
  static const AppConfig config = build_config();
  return config;
}

PermissionTable resolve_permissions() {
  PermissionTable table;
  CommandGrant grant;
  grant.local = true;
  grant.windows = {"main"};
  for (const auto& permission : granted_permissions())
    for (auto command : permission.commands)
      table.allowed["plugin:" + std::string(permission.plugin) + "|" + std::string(command)]
          .push_back(grant);
  table.app_permissions = false;
  return table;
}

AppContext app_context() {
  AppContext ctx;
  ctx.config = app_config();
  ctx.package = {"TARN", {1, 1, 0}, "Orvane", "A desktop code editor", "tarn"};
  ctx.default_window_icon = window_icon();
  ctx.permissions = resolve_permissions();
  return ctx;
}

bool is_local_page(std::string_view address) { return scheme_of(address) == kEmbeddedScheme; }

std::string embedded_csp() {
  std::string scripts = "script-src 'self'";
  for (auto hash : ui::script_hashes()) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: tarn-asset:; "
         "font-src 'self' data: tarn-asset:; media-src 'self' tarn-asset:; "
         "connect-src 'self' tarn-asset:; object-src 'none'; base-uri 'self'";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

GateVerdict gate(const PermissionTable& table, const desktop::IncomingCall& call) {
  const bool local = is_local_page(call.origin);
  const std::string& name = call.command;
  const bool is_plugin = name.starts_with("plugin:");

  // Lookup: a denied name is refused; otherwise a matching allow entry is needed.
  bool allowed = false;
  if (!table.denied.contains(name)) {
    if (auto it = table.allowed.find(name); it != table.allowed.end()) {
      allowed = std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& g) {
        if (g.local != local)
          return false; // remote grants (with their patterns) do not occur in this table
        const auto matches = [](const std::vector<std::string>& patterns, const std::string& l) {
          return std::any_of(patterns.begin(), patterns.end(),
                             [&](const std::string& p) { return glob_match(p, l); });
        };
        return matches(g.webviews, call.webview) || matches(g.windows, call.window);
      });
    }
  }

  GateVerdict v;
  const bool enforced = is_plugin || table.app_permissions || !local;
  if (enforced && !allowed) {
    v.route = GateVerdict::Route::refused;
    v.error = "Command " + name + " not allowed by ACL";
    return v;
  }
  if (is_plugin) {
    const std::string rest = name.substr(7);
    const auto bar = rest.find('|');
    v.route = GateVerdict::Route::plugin;
    v.plugin = rest.substr(0, bar);
    if (bar != std::string::npos) {
      const auto next = rest.find('|', bar + 1);
      v.command = rest.substr(bar + 1, next == std::string::npos ? std::string::npos
                                                                 : next - bar - 1);
    }
    return v;
  }
  v.route = GateVerdict::Route::dispatcher;
  return v;
}

} // namespace tarn::app
