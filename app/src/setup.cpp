// The setup hook: runs once on the main thread when the event loop starts, before any command.
// In order: the application data directory, the key-value store with the main window's restore,
// the user settings pre-load, the state database, the updater, then the profile and secret
// stores. Failing to resolve a data directory or to open either database ends the process; the
// settings, updater, profile and secret steps log a warning and leave their feature off.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/data_dirs.hpp"
#include "commands/updater.hpp"
#include "tarn/app/app.hpp"
#include "tarn/app/context.hpp"
#include "tarn/app/run.hpp"
#include "tarn/db/kv_store.hpp"
#include "tarn/db/state_db.hpp"
#include "tarn/db/window_state.hpp"
#include "tarn/dirs/known_folders.hpp"
#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/profiles/profile_store.hpp"
#include "tarn/secrets/secret_store.hpp"
#include "tarn/settings/store.hpp"

namespace tarn::app {
namespace {

constexpr const char* kLogTarget = "tarn_lib";
constexpr const char* kMainWindow = "main";

// The fatal report: "{message}: {cause}" on standard error, then the process ends.
[[noreturn]] void fatal(const std::string& message, const std::string& cause) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarn: fatal: %s: %s\n", message.c_str(), cause.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Applies the saved geometry when it is still on a monitor. Every failure is silent.
void restore_window_state(desktop::Backend& desktop, db::StorageDb& storage) {
  auto text = storage.read(db::kWindowStateKey);
  if (!text || !*text)
    return;
  auto state = db::parse_window_state(**text);
  if (!state)
    return;
  std::vector<db::MonitorRect> monitors;
  for (const auto& m : desktop.monitors())
    monitors.push_back({m.rect.x, m.rect.y, m.rect.width, m.rect.height});
  if (!db::window_visible(*state, monitors))
    return;
  (void)desktop.set_position(kMainWindow, state->x, state->y);
  if (state->maximized)
    (void)desktop.maximize(kMainWindow);
  else
    (void)desktop.set_size(kMainWindow, state->width, state->height);
}

void preload_user_settings(App& app) {
  // Start-up registers the settings store before the loop runs.
  auto settings = app.states().try_get<settings::SettingsStore>();
  if (!settings)
    log::panic("setup: the settings store is not registered");
  auto user_dir = resolve_user_data_dir();
  if (!user_dir)
    fatal("failed to resolve user data dir", user_dir.error());
  const auto path = *user_dir / "User" / "settings.json";
  std::error_code ec;
  if (auto st = std::filesystem::status(path, ec); ec || !std::filesystem::exists(st))
    return; // no readable metadata: nothing to load, nothing to report
  if (auto r = settings->load_user_file(path); !r)
    log::warn(kLogTarget, "failed to pre-load user settings: {}", r.error());
}

// The updater's settings: the embedded "updater" plugin object, or under --headless the test
// variables TARN_UPDATE_ENDPOINTS (a JSON array of strings) and TARN_UPDATE_PUBKEY.
void read_updater_settings(App& app, update::UpdaterConfig& config) {
  const auto& plugins = app_config().plugins;
  json::Value settings = json::Object{};
  if (auto it = plugins.find("updater"); it != plugins.end())
    settings = it->second;
  if (settings.is_object()) {
    if (auto e = settings.find("endpoints"); e != settings.end() && e->is_array())
      for (const auto& item : *e)
        if (item.is_string())
          config.endpoints.push_back(item.get<std::string>());
    if (auto k = settings.find("pubkey"); k != settings.end() && k->is_string())
      config.pubkey = k->get<std::string>();
  }
  if (!app.headless())
    return;
  if (const char* endpoints = std::getenv("TARN_UPDATE_ENDPOINTS")) {
    config.endpoints.clear();
    if (auto v = json::parse(endpoints); v && v->is_array())
      for (const auto& item : *v)
        if (item.is_string())
          config.endpoints.push_back(item.get<std::string>());
  }
  if (const char* key = std::getenv("TARN_UPDATE_PUBKEY"))
    config.pubkey = std::string(key);
}

void configure_updater(App& app) {
  update::UpdaterConfig config;
  read_updater_settings(app, config);
  config.current_version = app_config().version;
  if (auto dir = resolve_app_data_dir())
    config.updates_dir = *dir / "updates";
  else
    config.updates_dir = dirs::temp() / "updates";
  config.user_agent = update::user_agent_for(config.current_version);
  config.update_type = update::UpdateType::Setup;
  auto manager = update::UpdateManager::create(std::move(config));
  if (!manager) {
    log::warn(kLogTarget, "update manager disabled: {}", manager.error().message());
    return;
  }
  (*manager)->set_state_listener([&app](const update::UpdateState& state) {
    app.emit_event_json("tarn://update/state-change", update::update_state_json(state));
  });
  if (auto cell = app.states().try_get<UpdateManagerState>())
    cell->set(std::move(*manager));
}

void prepare_profile_store(App& app) {
  auto app_dir = resolve_app_data_dir();
  if (!app_dir) {
    log::warn(kLogTarget, "profile storage disabled: app_data_dir: {}", app_dir.error());
    return;
  }
  auto store = profiles::prepare_profile_store(*app_dir / "UserData");
  if (!store) {
    log::warn(kLogTarget, "profile storage disabled: {}", store.error());
    return;
  }
  app.states().manage(std::move(*store));
}

void open_secret_store(App& app) {
  auto app_dir = resolve_app_data_dir();
  if (!app_dir) {
    log::warn(kLogTarget, "secret storage disabled: app_data_dir: {}", app_dir.error());
    return;
  }
  auto store = secrets::SecretStore::open(*app_dir / "UserData" / "secrets-index.db");
  if (!store) {
    log::warn(kLogTarget, "secret storage disabled: {}", store.error().message());
    return;
  }
  app.states().manage(std::shared_ptr<secrets::SecretStore>(std::move(*store)));
}

} // namespace

void setup_app(App& app) {
  // 1. Application data directory. A failure to create it shows in the next step.
  auto app_dir = resolve_app_data_dir();
  if (!app_dir)
    fatal("failed to resolve app data dir", app_dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*app_dir, ec);

  // 2. Key-value store.
  auto storage = db::StorageDb::open(*app_dir / "tarn_storage.db");
  if (!storage)
    fatal("failed to initialize storage database", storage.error());
  std::shared_ptr<db::StorageDb> storage_db(std::move(*storage));

  // 3-4. Main window: restore the saved geometry, then show it.
  desktop::Backend& desktop = app.desktop();
  if (desktop.has_window(kMainWindow)) {
    restore_window_state(desktop, *storage_db);
    (void)desktop.show(kMainWindow);
  }

  // 5.
  app.states().manage(storage_db);

  // 6. User settings.
  preload_user_settings(app);

  // 7. State database.
  auto state = db::StateDb::open(*app_dir / "tarn_state.db");
  if (!state)
    fatal("failed to initialize tarn-db state database", state.error().report());
  app.states().manage(std::make_shared<db::LockedStateDb>(std::move(*state)));

  // 8. Updater.
  configure_updater(app);

  // 9-10. Profile store, then secret store.
  prepare_profile_store(app);
  open_secret_store(app);
}

} // namespace tarn::app
