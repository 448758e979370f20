// The setup hook through the headless driver: the main window's saved geometry is restored at
// the next start when it is still on a monitor, and the user settings file is pre-loaded.
#include <gtest/gtest.h>

#include "state_support.hpp"
#include "tarn/json/read.hpp"

namespace tarn::test {
namespace {

using json::Value;

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// The main window's geometry as save_window_state records it.
Value saved_geometry(Driver& d) {
  EXPECT_EQ(d.call("save_window_state", obj({{"label", "main"}})).value(), Value());
  auto text = d.call("storage_get", obj({{"key", "tarn.windowState"}}));
  EXPECT_TRUE(text && text->is_string());
  auto parsed = json::parse(text->get<std::string>());
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Value();
}

// Starts once with `stored` under "tarn.windowState", then again, and answers the geometry the
// window has after the second start.
Value restored(const std::string& stored, const std::string& monitors = "") {
  TempDir home;
  DriverOptions options{home.path()};
  if (!monitors.empty())
    options.env.emplace_back("TARN_HEADLESS_MONITORS", monitors);
  {
    Driver first(options);
    EXPECT_EQ(
        first.call("storage_set", obj({{"key", "tarn.windowState"}, {"value", stored}})).value(),
        Value());
    EXPECT_EQ(first.close(), 0);
  }
  Driver second(options);
  return saved_geometry(second);
}

Value configured() {
  Driver d;
  return saved_geometry(d);
}

TEST(StateSetup, SavedGeometryIsRestoredAtTheNextStart) {
  const std::string g = R"({"x":100,"y":50,"width":900,"height":700,"maximized":false})";
  EXPECT_EQ(restored(g), *json::parse(g));
  // The array form is read too.
  EXPECT_EQ(restored("[120,60,1000,700,false]"),
            *json::parse(R"({"x":120,"y":60,"width":1000,"height":700,"maximized":false})"));
}

TEST(StateSetup, MaximizedKeepsThePositionAndSkipsTheSize) {
  auto g = restored(R"({"x":100,"y":50,"width":900,"height":700,"maximized":true})");
  EXPECT_EQ(g["maximized"], Value(true));
  EXPECT_NE(g["width"], Value(900));
}

TEST(StateSetup, NothingAppliedWhenUnreadableOrOffScreen) {
  const Value base = configured();
  ASSERT_EQ(base["maximized"], Value(false));
  for (const std::string& stored : {
           std::string(R"({"x":100,"y":50,"width":-900,"height":700,"maximized":false})"),
           std::string(R"({"x":100,"y":50,"width":900,"height":700})"),
           std::string(R"({"x":1820,"y":0,"width":800,"height":600,"maximized":false})"),
           std::string(R"({"x":0,"y":1030,"width":800,"height":1,"maximized":false})"),
           std::string("not json"),
       })
    EXPECT_EQ(restored(stored), base) << stored;
  // Just inside the margins it is applied.
  EXPECT_EQ(restored(R"({"x":1819,"y":1029,"width":800,"height":600,"maximized":false})")["x"],
            Value(1819));
}

TEST(StateSetup, SecondMonitorOnlyWhileAttached) {
  const std::string g = R"({"x":2200,"y":100,"width":800,"height":600,"maximized":false})";
  EXPECT_EQ(restored(g, "0,0,1920,1080,1;1920,0,1280,1024,1"), *json::parse(g));
  EXPECT_EQ(restored(g, "0,0,1920,1080,1"), configured());
}

TEST(StateSetup, UserSettingsArePreloaded) {
  {
    TempDir home;
    write_file(state::app_dir(home.path()) / "UserData/User/settings.json",
               "{\n  // mine\n  \"editor.fontSize\": 20,\n}\n");
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.call("settings_get", obj({{"scope", "user"}})).value(),
              obj({{"editor.fontSize", 20}}));
  }
  {
    TempDir home;
    write_file(state::app_dir(home.path()) / "UserData/User/settings.json", "{ broken");
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.call("settings_get", obj({{"scope", "user"}})).value(), Value(json::Object{}));
    EXPECT_EQ(d.close(), 0); // a warning only
  }
}

} // namespace
} // namespace tarn::test
