// Configuration files that are FIFOs or devices through the headless driver: reading one would
// wait for a writer for ever or never end, so each command answers with an error at once and the
// core serves the next request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "driver.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

TEST(SpecialFiles, ConfigurationReadsRefuseFifosAndDevices) {
  TempDir dir;
  fs::create_directories(dir.path() / "fifo/.vscode");
  fs::create_directories(dir.path() / "zero/.vscode");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo/.vscode/tasks.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero/.vscode/tasks.json");
  ASSERT_EQ(::mkfifo((dir.path() / "settings.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");

  struct Case {
    std::string cmd;
    json::Object args;
    std::string answer;
  };
  const auto tasks_at = [&](const char* ws) {
    return "failed to read tasks.json at " + (dir.path() / ws / ".vscode/tasks.json").string();
  };
  const Case cases[] = {
      {"tasks_parse_config", {{"workspace", (dir.path() / "fifo").string()}}, tasks_at("fifo")},
      {"tasks_parse_config", {{"workspace", (dir.path() / "zero").string()}}, tasks_at("zero")},
  };
  Driver d;
  for (const auto& c : cases) {
    auto got = d.call(c.cmd, c.args);
    ASSERT_FALSE(got) << c.cmd;
    EXPECT_EQ(got.error(), c.answer) << c.cmd;
  }
  for (const char* name : {"settings.json", "zero.json"}) {
    auto got = d.call("settings_load",
                      json::Object{{"path", (dir.path() / name).string()}, {"scope", "user"}});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "failed to read user settings file") << name;
  }
  EXPECT_TRUE(d.call("uuid_v4"));
}

} // namespace
} // namespace tarn::test
