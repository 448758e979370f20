// The key-value store commands and the data-directory command through the headless driver.
#include <gtest/gtest.h>

#include "state_support.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using state::app_dir;
using state::sqlite;

// Calls the storage commands and get_user_data_dir through a Driver and compares complete answers,
// error texts included. obj builds the arguments of a call, and state::error_of turns the answer
// into text. Tests whose data must outlive one driver, or exist before it starts, own a TempDir
// and pass it as home. The database file is opened from outside with sqlite while no driver of the
// test is running on it.
Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

TEST(StateStorage, KeyAndValueLimits) {
  Driver d;
  EXPECT_EQ(
      state::error_of(d.call("storage_set", obj({{"key", std::string(300, 'k')}, {"value", "v"}}))),
      "key length exceeds maximum of 256 bytes (got 300 bytes)");
  EXPECT_EQ(
      state::error_of(d.call("storage_set", obj({{"key", std::string(257, 'k')}, {"value", "v"}}))),
      "key length exceeds maximum of 256 bytes (got 257 bytes)");
  EXPECT_EQ(state::error_of(
                d.call("storage_set", obj({{"key", "k"}, {"value", std::string(1048577, 'v')}}))),
            "value length exceeds maximum of 1048576 bytes (got 1048577 bytes)");
  std::string e_acute; // 129 two-byte letters
  for (int i = 0; i < 129; ++i)
    e_acute += "é";
  // The limit counts bytes, not letters: 129 letters would fit into 256, but 129 × 2 = 258 bytes
  // do not.
  EXPECT_EQ(state::error_of(d.call("storage_set", obj({{"key", e_acute}, {"value", "v"}}))),
            "key length exceeds maximum of 256 bytes (got 258 bytes)");
  // Both sizes sit exactly on their limits, so an off-by-one in either check would refuse this
  // pair.
  const std::string key(256, 'k'), value(1048576, 'v');
  ASSERT_EQ(d.call("storage_set", obj({{"key", key}, {"value", value}})).value(), Value());
  EXPECT_EQ(d.call("storage_get", obj({{"key", key}})).value(), Value(value));
  // One row in total also shows that the refused writes above stored nothing.
  EXPECT_EQ(d.call("storage_list", obj({{"prefix", ""}}))->size(), 1u);
}

TEST(StateStorage, SetGetDeleteAndPersistence) {
  TempDir home;
  {
    Driver d(DriverOptions{home.path()});
    EXPECT_EQ(d.call("storage_get", obj({{"key", "a"}})).value(), Value());
    ASSERT_TRUE(d.call("storage_set", obj({{"key", "a"}, {"value", "1"}})));
    ASSERT_TRUE(d.call("storage_set", obj({{"key", "a"}, {"value", "2"}})));
    EXPECT_EQ(d.call("storage_get", obj({{"key", "a"}})).value(), Value("2"));
    // The empty string is a valid key, and an empty value reads back as "" and not as the null of
    // an absent key.
    ASSERT_TRUE(d.call("storage_set", obj({{"key", ""}, {"value", ""}})));
    EXPECT_EQ(d.call("storage_get", obj({{"key", ""}})).value(), Value(""));
    EXPECT_EQ(d.call("storage_delete", obj({{"key", "absent"}})).value(), Value());
    // Closing first ends the driver's use of the database before the sqlite3 shell opens it.
    EXPECT_EQ(d.close(), 0);
  }
  // The first row is the empty key and empty value, leaving just the separator; the single row for
  // a shows that the second write replaced the first.
  EXPECT_EQ(sqlite(app_dir(home.path()) / "tarn_storage.db",
                   "SELECT key, value FROM kv_store ORDER BY key"),
            "|\na|2");
  Driver again(DriverOptions{home.path()});
  EXPECT_EQ(again.call("storage_get", obj({{"key", "a"}})).value(), Value("2"));
  EXPECT_EQ(again.call("storage_delete", obj({{"key", "a"}})).value(), Value());
  EXPECT_EQ(again.call("storage_get", obj({{"key", "a"}})).value(), Value());
}

TEST(StateStorage, ListByPrefix) {
  Driver d;
  // The keys hold characters that an SQL LIKE pattern could treat specially: _, % and the
  // backslash.
  for (const char* k : {"a_1", "ab", "AB.x", "50%off", "500", "x\\y", "xy", "tarn.windowState"})
    ASSERT_TRUE(d.call("storage_set", obj({{"key", k}, {"value", std::string("v") + k}})));
  auto list = [&](const std::string& prefix) {
    return json::to_string(d.call("storage_list", obj({{"prefix", prefix}})).value());
  };
  // The order is by byte value: % before 0, digits before capitals, capitals before small letters,
  // and _ before b, so a_1 precedes ab.
  EXPECT_EQ(list(""), R"([["50%off","v50%off"],["500","v500"],["AB.x","vAB.x"],["a_1","va_1"],)"
                      R"(["ab","vab"],["tarn.windowState","vtarn.windowState"],["x\\y","vx\\y"],)"
                      R"(["xy","vxy"]])");
  // As a wildcard, _ would also let ab through.
  EXPECT_EQ(list("a_"), R"([["a_1","va_1"]])");
  EXPECT_EQ(list("50%"), R"([["50%off","v50%off"]])");
  EXPECT_EQ(list("x\\"), R"([["x\\y","vx\\y"]])");
  // Letter case is ignored in the prefix, so AB.x is found as well.
  EXPECT_EQ(list("ab"), R"([["AB.x","vAB.x"],["ab","vab"]])");
  EXPECT_EQ(list("tarn."), R"([["tarn.windowState","vtarn.windowState"]])");
  EXPECT_EQ(list("none"), "[]");
}

TEST(StateStorage, ArgumentsAreRequiredStrings) {
  Driver d;
  // rfind with position 0 gives 0 just when the text starts with this prefix; the rest of the
  // message is left open.
  EXPECT_EQ(state::error_of(d.call("storage_get", obj({})))
                .rfind("invalid args `key` for command `storage_get`: ", 0),
            0u);
  EXPECT_EQ(state::error_of(d.call("storage_set", obj({{"key", "k"}, {"value", 5}})))
                .rfind("invalid args `value` for command `storage_set`: ", 0),
            0u);
  // The refused write left no entry behind.
  EXPECT_EQ(d.call("storage_get", obj({{"key", "k"}})).value(), Value());
}

// A value another program stored as a blob is reported, not answered as null.
TEST(StateStorage, ReadFailureIsAnError) {
  TempDir home;
  // The table must exist before the INSERT, so tarn runs once on this home first.
  state::start_once(home.path());
  sqlite(app_dir(home.path()) / "tarn_storage.db", "INSERT INTO kv_store VALUES ('bin', x'00ff')");
  Driver d(DriverOptions{home.path()});
  EXPECT_EQ(state::error_of(d.call("storage_get", obj({{"key", "bin"}}))),
            "Invalid column type Blob at index: 0, name: value");
}

TEST(StateDataDirs, UserDataDirIsCreatedAndAnswered) {
  Driver d;
  const auto expected = app_dir(d.home()) / "UserData";
  EXPECT_EQ(d.call("get_user_data_dir").value(), Value(expected.string()));
  // With the folder gone, the second call has to create it again and cannot merely repeat the
  // path.
  std::filesystem::remove_all(expected);
  EXPECT_EQ(d.call("get_user_data_dir").value(), Value(expected.string()));
  EXPECT_TRUE(std::filesystem::is_directory(expected));
}

TEST(StateDataDirs, FileInTheWayOfUserData) {
  TempDir home;
  // The file must be there before the driver starts, so that start-up meets it too.
  write_file(app_dir(home.path()) / "UserData", "not a folder");
  Driver d(DriverOptions{home.path()});
  EXPECT_EQ(state::error_of(d.call("get_user_data_dir")),
            "failed to create UserData dir: File exists (os error 17)");
  // Start-up could not prepare the profile and secret stores; both stay off.
  EXPECT_EQ(state::error_of(d.call("secret_keys")),
            "state not managed for field `store` on command `secret_keys`. You must call "
            "`.manage()` before using this command");
  // The key-value store does not depend on the UserData folder and keeps working.
  EXPECT_EQ(d.call("storage_set", obj({{"key", "still"}, {"value", "works"}})).value(), Value());
}

} // namespace
} // namespace tarn::test
