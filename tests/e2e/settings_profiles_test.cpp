// The profile commands through the headless driver: files in the user data directory, the
// indented form, the change event and reading back.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

// Saves and loads profiles and their associations through a headless Driver, and compares both the
// answers and the exact bytes of the files in the user data directory. args parses a literal and
// dereferences the result unchecked, so it must be valid JSON. Tests that need a file to exist
// beforehand write it into a home folder and start the driver on it afterwards. count_events is
// called once the driver is closed, so that events sent late are counted too.
json::Value args(std::string_view text) {
  return *json::parse(text);
}

std::filesystem::path user_data(const Driver& d) {
  return d.data_home() / "dev.orvane.tarn" / "UserData";
}

// The comparison adds 1 for a match and 0 otherwise.
std::size_t count_events(Driver& d, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : d.events())
    n += e.name == name;
  return n;
}

TEST(SettingsProfiles, NothingStoredYet) {
  Driver d;
  auto list = d.call("profiles_load");
  ASSERT_TRUE(list) << list.error();
  // Nothing stored reads as an empty value of the right kind, a list here and an object for the
  // associations, not as an error.
  EXPECT_EQ(json::to_string(*list), "[]");
  auto assoc = d.call("profiles_load_associations");
  ASSERT_TRUE(assoc) << assoc.error();
  EXPECT_EQ(json::to_string(*assoc), "{}");
}

TEST(SettingsProfiles, SaveWritesThePrettyFileAndOneEvent) {
  Driver d;
  // Three spellings of a profile: an object with a null flag set and an unknown member, an array
  // that gives the fields by position, and an object with nested values.
  auto saved =
      d.call("profiles_save", args(R"({"profiles":[{"name":"Work","useDefaultFlags":null,"junk":1},
                                           ["Solo"],
                                           {"name":"Py","location":"p","useDefaultFlags":{"keybindings":true},
                                            "shortName":"P","extra":{"z":1,"a":2}}]})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(json::to_string(*saved), "null");
  auto event = d.wait_event("tarn://profiles/changed");
  ASSERT_TRUE(event);
  // The event only says that something changed; a listener has to load the list to see what.
  EXPECT_TRUE(event->payload.is_null());

  // Members come in a fixed order, not sorted. Missing ones are written as null, except
  // useDefaultFlags, which is left out when null or absent. The unknown "junk" is dropped, the
  // keys inside "extra" are sorted, and the file has no line break at its end.
  EXPECT_EQ(read_file(user_data(d) / "profiles.json"), "[\n"
                                                       "  {\n"
                                                       "    \"name\": \"Work\",\n"
                                                       "    \"location\": null,\n"
                                                       "    \"icon\": null,\n"
                                                       "    \"shortName\": null,\n"
                                                       "    \"extra\": null\n"
                                                       "  },\n"
                                                       "  {\n"
                                                       "    \"name\": \"Solo\",\n"
                                                       "    \"location\": null,\n"
                                                       "    \"icon\": null,\n"
                                                       "    \"shortName\": null,\n"
                                                       "    \"extra\": null\n"
                                                       "  },\n"
                                                       "  {\n"
                                                       "    \"name\": \"Py\",\n"
                                                       "    \"location\": \"p\",\n"
                                                       "    \"useDefaultFlags\": {\n"
                                                       "      \"keybindings\": true\n"
                                                       "    },\n"
                                                       "    \"icon\": null,\n"
                                                       "    \"shortName\": \"P\",\n"
                                                       "    \"extra\": {\n"
                                                       "      \"a\": 2,\n"
                                                       "      \"z\": 1\n"
                                                       "    }\n"
                                                       "  }\n"
                                                       "]");
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(user_data(d) / "profiles.tmp"));

  auto back = d.call("profiles_load");
  ASSERT_TRUE(back) << back.error();
  // (The driver hands answers over parsed, so member order is checked in the file above.)
  EXPECT_EQ(
      *back,
      args(R"([{"name":"Work","location":null,"icon":null,"shortName":null,"extra":null},)"
           R"({"name":"Solo","location":null,"icon":null,"shortName":null,"extra":null},)"
           R"({"name":"Py","location":"p","useDefaultFlags":{"keybindings":true},"icon":null,)"
           R"("shortName":"P","extra":{"a":2,"z":1}}])"));

  ASSERT_TRUE(d.call("profiles_save", args(R"({"profiles":[]})")));
  // An empty list is written as two characters, without the indented form.
  EXPECT_EQ(read_file(user_data(d) / "profiles.json"), "[]");
  EXPECT_EQ(d.close(), 0);
  // One event for each of the two saves.
  EXPECT_EQ(count_events(d, "tarn://profiles/changed"), 2u);
}

TEST(SettingsProfiles, RejectedSaveTouchesNothing) {
  Driver d;
  // The name is the one field a profile can't do without.
  EXPECT_EQ(d.call("profiles_save", args(R"({"profiles":[{"icon":"x"}]})")).error(),
            "invalid args `profiles` for command `profiles_save`: missing field `name`");
  // In the array form a profile has six places: name, location, useDefaultFlags, icon, shortName
  // and extra. The seventh element is one too many.
  EXPECT_EQ(
      d.call("profiles_save", args(R"({"profiles":[["a",null,null,null,null,null,7]]})")).error(),
      "invalid args `profiles` for command `profiles_save`: invalid length 7, expected fewer "
      "elements in array");
  EXPECT_EQ(d.call("profiles_save", args("{}")).error(),
            "invalid args `profiles` for command `profiles_save`: command profiles_save missing "
            "required key profiles");
  // The arguments are checked before anything is written, so no file appears and, as counted
  // below, no event is sent.
  EXPECT_FALSE(std::filesystem::exists(user_data(d) / "profiles.json"));
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(count_events(d, "tarn://profiles/changed"), 0u);
}

TEST(SettingsProfiles, ConcurrentSavesLeaveOneWholeList) {
  Driver d;
  // Both saves are sent before either answer is awaited, so they can overlap.
  const auto a = d.send("profiles_save", args(R"({"profiles":[{"name":"a1"},{"name":"a2"}]})"));
  const auto b = d.send("profiles_save", args(R"({"profiles":[{"name":"b1"}]})"));
  ASSERT_TRUE(d.wait_answer(a));
  ASSERT_TRUE(d.wait_answer(b));
  auto list = d.call("profiles_load");
  ASSERT_TRUE(list);
  // The expected lists carry the null members because a loaded profile has them even if the save
  // didn't.
  const auto a_list =
      args(R"([{"name":"a1","location":null,"icon":null,"shortName":null,"extra":null},)"
           R"({"name":"a2","location":null,"icon":null,"shortName":null,"extra":null}])");
  const auto b_list =
      args(R"([{"name":"b1","location":null,"icon":null,"shortName":null,"extra":null}])");
  // Either save may come last. What must not appear is a mix, such as a1 next to b1.
  EXPECT_TRUE(*list == a_list || *list == b_list) << json::to_string(*list);
  EXPECT_EQ(d.close(), 0);
  // The save whose list was overwritten has sent its event as well.
  EXPECT_EQ(count_events(d, "tarn://profiles/changed"), 2u);
}

TEST(SettingsProfiles, AssociationsAndFileErrors) {
  TempDir home;
  // Spelled out from the home folder, since the files must exist before there is a driver to ask
  // for its data directory.
  const auto dir = home / ".local/share/dev.orvane.tarn/UserData";
  write_file(dir / "profile-associations.json",
             R"({"workspaces":{"file:///b":"p2","file:///a":"p1"},"empty_windows":null})");
  write_file(dir / "profiles.json", "[{\"name\": \"x\",\n \"name\": \"y\"}]");
  Driver d(DriverOptions{home.path()});
  auto assoc = d.call("profiles_load_associations");
  ASSERT_TRUE(assoc) << assoc.error();
  // The null empty_windows is left out of the answer.
  EXPECT_EQ(json::to_string(*assoc), R"({"workspaces":{"file:///a":"p1","file:///b":"p2"}})");
  EXPECT_EQ(d.call("profiles_load").error(), "duplicate field `name` at line 2 column 7");

  ASSERT_TRUE(
      d.call("profiles_save_associations", args(R"({"value":{"empty_windows":{"w1":"p"}}})")));
  // A save replaces the whole file: the workspaces stored before are gone, and the absent member
  // is not written as null.
  EXPECT_EQ(read_file(dir / "profile-associations.json"),
            "{\n  \"empty_windows\": {\n    \"w1\": \"p\"\n  }\n}");
  // The members of the value are checked too: workspaces has to be a map, so the list is refused.
  EXPECT_EQ(d.call("profiles_save_associations", args(R"({"value":{"workspaces":[1]}})")).error(),
            "invalid args `value` for command `profiles_save_associations`: invalid type: "
            "sequence, expected a map");
  EXPECT_EQ(d.close(), 0);
  // Saving associations doesn't send the profiles event.
  EXPECT_EQ(count_events(d, "tarn://profiles/changed"), 0u);
}

// A member a profile does not declare is checked for syntax only, so a lone surrogate escape or a
// number beyond the float range under it reads; the same text in a declared member ("extra" holds
// any JSON) still fails.
TEST(SettingsProfiles, UndeclaredMembersAreCheckedForSyntaxOnly) {
  TempDir home;
  const auto file = home / ".local/share/dev.orvane.tarn/UserData/profiles.json";
  // In a raw string the backslashes reach the file as they are, so it holds the escapes and not
  // characters.
  write_file(file, R"([{"name":"p","later":"\ud800","size":1e400,"more":{"k":["\udc00"]}}])");
  {
    // This driver ends with the scope, before the file is rewritten and a new driver reads it.
    Driver d(DriverOptions{home.path()});
    auto list = d.call("profiles_load");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list,
              args(R"([{"name":"p","location":null,"icon":null,"shortName":null,"extra":null}])"));
  }
  write_file(file, R"([{"name":"p","extra":{"k":"\ud800"}}])");
  Driver d(DriverOptions{home.path()});
  EXPECT_EQ(d.call("profiles_load").error(), "unexpected end of hex escape at line 1 column 34");
}

} // namespace
} // namespace tarn::test
