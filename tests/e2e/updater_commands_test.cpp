// Update commands without a network: the fresh state, argument and state refusals, an empty
// endpoint list, and a run whose updater could not be built.
#include <gtest/gtest.h>

#include "driver.hpp"

namespace tarn::test {
namespace {

// Drives the update commands to their refusals and failures without contacting a server, by giving
// the driver an empty endpoint list or an unusable public key. The first test runs in a strict
// order: calls that must leave the idle state alone come first, then a check that fails and is
// seen in the reply, the events and the stored state.
TEST(UpdaterCommandsTest, FreshStartAnswers) {
  Driver d(DriverOptions{.env = {{"TARN_UPDATE_ENDPOINTS", "[]"}}});
  auto state = d.call("update_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, json::Value::parse(R"({"type":"idle","updateType":"setup"})"));

  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } refusals[] = {
      {"update_check", "{}",
       "invalid args `explicit` for command `update_check`: command update_check missing required "
       "key explicit"},
      {"update_download", R"({"explicit":"yes"})", "invalid args `explicit` for command `update_download`"},
      {"update_download", R"({"explicit":false})", "operation not valid in current state (Idle)"},
      {"update_apply", "{}", "operation not valid in current state (Idle)"},
  };
  for (const auto& c : refusals) {
    auto r = d.call(c.cmd, json::Value::parse(c.args));
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // Cancelling while idle is no error: it answers null and, like the refusals above, sends no
  // event.
  auto cancel = d.call("update_cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  EXPECT_TRUE(d.events().empty()) << "a refused call changed the state";

  auto check = d.call("update_check", json::Object{{"explicit", true}});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "update manifest is malformed: no endpoints configured");
  // The failed check sends two events, first the move to checking and then the failure. Its text
  // must match the command's own error and the state read afterwards.
  auto events = d.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, json::Value::parse(R"({"type":"checking for updates","explicit":true})"));
  EXPECT_EQ(events[1].payload["error"], check.error());
  EXPECT_EQ((*d.call("update_state"))["error"], check.error());
}

TEST(UpdaterCommandsTest, CleanupKeepsFoldersAndCreatesAMissingDirectory) {
  Driver d(DriverOptions{.env = {{"TARN_UPDATE_ENDPOINTS", "[]"}}});
  const auto updates = d.data_home() / "dev.orvane.tarn" / "updates";
  ASSERT_TRUE(d.call("update_cleanup"));
  EXPECT_TRUE(std::filesystem::is_directory(updates));
  write_file(updates / "1.0.0-old.exe", "x");
  std::filesystem::create_directories(updates / "keep");
  // The second run finds both a file and a folder: the file goes, the folder stays.
  ASSERT_TRUE(d.call("update_cleanup"));
  EXPECT_FALSE(std::filesystem::exists(updates / "1.0.0-old.exe"));
  EXPECT_TRUE(std::filesystem::is_directory(updates / "keep"));
}

TEST(UpdaterCommandsTest, UnbuildableUpdaterAnswersNotInitialized) {
  Driver d(DriverOptions{.env = {{"TARN_UPDATE_PUBKEY", "not base64"}}});
  // These commands need no arguments here. update_check follows separately because it requires
  // `explicit`, and without it could be refused for its arguments instead.
  for (const char* cmd : {"update_state", "update_apply", "update_cancel", "update_cleanup"}) {
    auto r = d.call(cmd);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "update manager not initialized") << cmd;
  }
  auto r = d.call("update_check", json::Object{{"explicit", true}});
  EXPECT_EQ(r.error(), "update manager not initialized");
}

} // namespace
} // namespace tarn::test
