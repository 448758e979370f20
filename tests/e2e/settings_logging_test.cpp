// The log commands through the headless driver: ids, formats, rotation at 10 MiB and the logs
// folder rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {
namespace fs = std::filesystem;

// Creates loggers through a headless Driver, writes to them and reads the log files back from
// disk. create and write build the command arguments, and logs_dir gives the folder that log files
// must lie in. An id returned by create is what the write, level, flush and drop commands take,
// until the logger is dropped. kMax is the size at which a rotating log moves on, 10 * 1024 * 1024
// = 10485760 bytes; the rotation test stretches files to it instead of writing that much.
constexpr std::uintmax_t kMax = 10485760;

fs::path logs_dir(const Driver& d) {
  return d.data_home() / "dev.orvane.tarn" / "UserData" / "logs";
}

std::expected<json::Value, std::string> create(Driver& d, const std::string& name,
                                               const fs::path& file, bool rotating, bool plain,
                                               std::uint32_t level) {
  json::Value a = json::Object{};
  a["name"] = name;
  a["filepath"] = file.string();
  a["rotating"] = rotating;
  a["donotUseFormatters"] = plain;
  a["level"] = level;
  return d.call("log_create_logger", a);
}

std::expected<json::Value, std::string> write(Driver& d, const std::string& id, std::uint32_t level,
                                              const std::string& message) {
  json::Value a = json::Object{};
  a["loggerId"] = id;
  a["level"] = level;
  a["message"] = message;
  return d.call("log_write", a);
}

TEST(SettingsLogging, WritesFormattedAndPlainLines) {
  Driver d;
  const auto file = logs_dir(d) / "window1" / "renderer.log";
  auto id = create(d, "renderer", file, false, false, 2);
  ASSERT_TRUE(id) << id.error();
  // The id joins the name with a counter shared by all names: the next logger, "main", gets 2.
  EXPECT_EQ(id->get<std::string>(), "log-renderer-1");
  // Creating the logger also made the missing window1 folder.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  // The logger's level is 2, so m1 is dropped. Level 9 passes the filter but has no name of its
  // own and is shown as UNKNOWN.
  for (std::uint32_t level : {1u, 2u, 4u, 9u})
    ASSERT_TRUE(write(d, "log-renderer-1", level, "m" + std::to_string(level)));
  const std::string text = read_file(file);
  // regex_match has to cover the whole text, so this also proves that m1 is absent.
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO\] m2\n)"
                         R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ERROR\] m4\n)"
                         R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} UNKNOWN\] m9\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  auto plain = create(d, "main", logs_dir(d) / "main.txt", false, true, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get<std::string>(), "log-main-2");
  // A line break in a message is written as a backslash and an n, which keeps one message on one
  // line; a tab is left alone.
  ASSERT_TRUE(write(d, "log-main-2", 0, "a\nb"));
  ASSERT_TRUE(write(d, "log-main-2", 0, "c\td"));
  EXPECT_EQ(read_file(logs_dir(d) / "main.txt"), "a\\nb\nc\td\n");

  json::Value lvl = json::Object{};
  lvl["loggerId"] = "log-main-2";
  // After this the logger takes level 3 and above, so the message at level 2 must not reach the
  // file.
  lvl["level"] = 3;
  ASSERT_TRUE(d.call("log_set_level", lvl));
  ASSERT_TRUE(write(d, "log-main-2", 2, "dropped"));
  json::Value id_only = json::Object{};
  id_only["loggerId"] = "log-main-2";
  ASSERT_TRUE(d.call("log_flush", id_only));
  EXPECT_EQ(read_file(logs_dir(d) / "main.txt"), "a\\nb\nc\td\n");
  EXPECT_EQ(json::to_string(*d.call("log_drop", id_only)), "null");
  EXPECT_EQ(write(d, "log-main-2", 4, "x").error(), "logger not found");
  EXPECT_EQ(d.call("log_flush", id_only).error(), "logger not found");
  EXPECT_EQ(d.call("log_set_level", lvl).error(), "logger not found");
  // Dropping an unknown id still answers null, unlike write, flush and set level, which report it.
  EXPECT_EQ(json::to_string(*d.call("log_drop", id_only)), "null");
}

TEST(SettingsLogging, RotatesAtExactlyTenMebibytesKeepingFive) {
  Driver d;
  const auto file = logs_dir(d) / "app.log";
  auto id = create(d, "app", file, true, true, 0);
  ASSERT_TRUE(id) << id.error();
  const auto logger = id->get<std::string>();
  ASSERT_TRUE(write(d, logger, 0, "gen1"));
  // Growing the file keeps "gen1" at its start and fills the rest with zero bytes.
  fs::resize_file(file, kMax - 1);
  ASSERT_TRUE(write(d, logger, 0, "same"));
  EXPECT_FALSE(fs::exists(logs_dir(d) / "app.log.1"));
  // The size is compared before the write: one byte below the limit doesn't rotate, and the 5
  // bytes of "same" with its line break take the file to 10485764.
  EXPECT_EQ(fs::file_size(file), kMax - 1 + 5);
  // Seven rotations, each from a file of exactly kMax bytes. The old file is moved away first, so
  // the new one holds only the new line.
  for (int gen = 2; gen <= 8; ++gen) {
    fs::resize_file(file, kMax);
    ASSERT_TRUE(write(d, logger, 0, "gen" + std::to_string(gen)));
    EXPECT_EQ(read_file(file), "gen" + std::to_string(gen) + "\n");
  }
  for (int n = 1; n <= 5; ++n) {
    const auto backup = logs_dir(d) / ("app.log." + std::to_string(n));
    EXPECT_EQ(fs::file_size(backup), kMax) << n;
    // The newest backup is number 1: with gen8 in the live file, n = 1 holds gen7 and n = 5 holds
    // gen3. gen1 and gen2 have fallen off the end.
    EXPECT_EQ(read_file(backup).substr(0, 5), "gen" + std::to_string(8 - n) + "\n") << n;
  }
  EXPECT_FALSE(fs::exists(logs_dir(d) / "app.log.6"));
}

TEST(SettingsLogging, RefusesPathsOutsideTheLogsFolder) {
  Driver d;
  // An absolute path elsewhere, a path that leaves the folder through a parent step, and a bare
  // relative name. The error repeats each one as it was given.
  const fs::path outside[] = {d.home() / "evil.log", logs_dir(d) / ".." / "evil.log", "evil.log"};
  for (const auto& p : outside) {
    auto r = create(d, "x", p, false, false, 0);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "log file path '" + p.string() + "' is outside the logs folder '" +
                             logs_dir(d).string() + "'");
  }
  // A refused path must not leave a file behind either.
  EXPECT_FALSE(fs::exists(d.home() / "evil.log"));
  EXPECT_FALSE(fs::exists(logs_dir(d).parent_path() / "evil.log"));
  // The refused calls took no id.
  auto ok = create(d, "ok", logs_dir(d) / "ok.log", false, false, 0);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>(), "log-ok-1");
  // Built from raw JSON because create takes an unsigned level and could not send -1. The level is
  // refused before the path "f" is looked at.
  EXPECT_EQ(
      d.call(
           "log_create_logger",
           *json::parse(
               R"({"name":"n","filepath":"f","rotating":true,"donotUseFormatters":false,"level":-1})"))
          .error(),
      "invalid args `level` for command `log_create_logger`: invalid value: integer `-1`, "
      "expected u32");
}

} // namespace
} // namespace tarn::test
