// The setup hook in process: which steps register their state object, and the warnings of the
// steps that only switch their feature off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "tarn/app/app.hpp"
#include "tarn/app/run.hpp"
#include "tarn/db/kv_store.hpp"
#include "tarn/db/state_db.hpp"
#include "tarn/log.hpp"
#include "tarn/profiles/profile_store.hpp"
#include "tarn/secrets/secret_store.hpp"
#include "tarn/settings/store.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

// Points the application's data directory at a fresh temporary root and collects the warnings
// logged under "tarn_lib". A test first puts files in the way with write(), then calls run_setup()
// and checks the registered states and the warnings.
class SetupHook : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarn-setup.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root is taken from tmpl only after the call.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root = tmpl;
    if (const char* v = std::getenv("XDG_DATA_HOME"))
      saved_xdg = v;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    // The sink captures this, so TearDown removes it before the fixture is destroyed.
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      if (r.level == log::Level::warn && r.target == "tarn_lib")
        warnings.emplace_back(r.message);
    });
  }
  void TearDown() override {
    log::set_sink({});
    // An empty optional means the variable was not set at all, which differs from set but empty,
    // so it is unset again.
    if (saved_xdg)
      setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path app_dir() const { return root / "dev.orvane.tarn"; }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Runs the hook on a fresh application with the settings store start-up registers.
  std::unique_ptr<App> run_setup() {
    // The backend belongs to the fixture and so outlives the App that a test holds as a local.
    auto app = std::make_unique<App>(*backend);
    app->states().manage(std::make_shared<settings::SettingsStore>());
    setup_app(*app);
    return app;
  }

  std::unique_ptr<desktop::Backend> backend = desktop::make_headless_backend();
  fs::path root;
  std::optional<std::string> saved_xdg;
  std::mutex mutex;
  std::vector<std::string> warnings;
};

TEST_F(SetupHook, RegistersEveryStore) {
  auto app = run_setup();
  EXPECT_TRUE(app->states().try_get<db::StorageDb>());
  EXPECT_TRUE(app->states().try_get<db::LockedStateDb>());
  auto profiles = app->states().try_get<profiles::ProfileStore>();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->dir(), app_dir() / "UserData");
  EXPECT_TRUE(app->states().try_get<secrets::SecretStore>());
  EXPECT_TRUE(fs::exists(app_dir() / "UserData/secrets-index.db"));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SetupHook, UserDataThatCannotBeMadeDisablesProfilesAndSecrets) {
  // A regular file at this path makes creating the directory fail, while the two databases must
  // still be registered.
  write(app_dir() / "UserData", "a file in the way");
  auto app = run_setup();
  EXPECT_TRUE(app->states().try_get<db::StorageDb>());
  EXPECT_TRUE(app->states().try_get<db::LockedStateDb>());
  EXPECT_FALSE(app->states().try_get<profiles::ProfileStore>());
  EXPECT_FALSE(app->states().try_get<secrets::SecretStore>());
  // This must be an ASSERT, because the lines below index both entries.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(warnings[0].rfind("profile storage disabled: create UserData: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("secret storage disabled: io error: ", 0), 0u) << warnings[1];
}

TEST_F(SetupHook, BrokenSettingsFileIsOneWarning) {
  write(app_dir() / "UserData/User/settings.json", "{ broken");
  auto app = run_setup();
  // Comparing the whole vector also proves that no other step warned.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"failed to pre-load user settings: failed to parse JSONC"});
  EXPECT_TRUE(app->states().try_get<secrets::SecretStore>());
}

TEST_F(SetupHook, CorruptSecretIndexIsOneWarning) {
  // A SQLite database starts with a fixed header text; 4096 bytes of 'Z' lack it, so the file is
  // refused on reading, not on opening a path.
  write(app_dir() / "UserData/secrets-index.db", std::string(4096, 'Z'));
  auto app = run_setup();
  EXPECT_FALSE(app->states().try_get<secrets::SecretStore>());
  EXPECT_TRUE(app->states().try_get<profiles::ProfileStore>());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "secret storage disabled: sqlite error: file is not a database"});
}

} // namespace
} // namespace tarn::app
