// File loggers: ids, levels, line formats, rotation and the logs-folder rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "tarn/settings/loggers.hpp"

namespace tarn::settings {
namespace {
namespace fs = std::filesystem;

// Reads in binary so that line ends and control bytes compare exactly. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gtest builds a new fixture for every test, so each one has its own folder and a store whose ids
// start at 1 again.
class LoggerTest : public ::testing::Test {
protected:
  // Only picks a name; the random number keeps test processes that run side by side out of each
  // other's folder.
  static fs::path fresh_root() {
    std::random_device rd;
    return fs::temp_directory_path() / ("tarn-loggers-" + std::to_string(rd()));
  }
  // Members are initialised before this body runs, so the store is constructed before its logs
  // folder exists.
  LoggerTest() { fs::create_directories(logs_); }
  // The error_code overload keeps a failed clean-up from throwing out of a destructor. Removal
  // deletes symbolic links themselves and does not follow them.
  ~LoggerTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Returns an empty id when creation fails, after recording a non-fatal failure.
  std::string make(const fs::path& file, bool rotating = false, bool plain = false,
                   std::uint32_t level = 0) {
    auto id = store_.create("t", file.string(), rotating, plain, level);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : "";
  }

  // Declaration order matters: logs_ is built from root_, and store_ from logs_.
  fs::path root_ = fresh_root();
  fs::path logs_ = root_ / "UserData" / "logs";
  LoggerStore store_{logs_};
};

TEST_F(LoggerTest, IdsCountUpFromOne) {
  EXPECT_EQ(*store_.create("renderer", (logs_ / "r.log").string(), false, false, 0),
            "log-renderer-1");
  // One counter serves all names, so the second logger gets 2 although "main" is new.
  EXPECT_EQ(*store_.create("main", (logs_ / "m.log").string(), false, false, 0), "log-main-2");
}

TEST_F(LoggerTest, LevelsAndFormattedLines) {
  const auto file = logs_ / "app.log";
  const auto id = make(file, false, false, 2);
  // Levels 0 and 1 lie below the minimum of 2, yet writing them still reports success. Numbers
  // above 4 are not refused but labelled UNKNOWN.
  for (std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 77u})
    ASSERT_TRUE(store_.write(id, level, "m" + std::to_string(level)));
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ([A-Z]+)\] (m\d+)\n)");
  std::string text = slurp(file);
  std::vector<std::string> got;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    got.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(got, (std::vector<std::string>{"INFO m2", "WARN m3", "ERROR m4", "UNKNOWN m5",
                                           "UNKNOWN m77"}));
  // The iterator skips text that does not match, so this makes sure nothing else is in the file.
  EXPECT_EQ(std::regex_replace(text, line, ""), "");

  ASSERT_TRUE(store_.set_level(id, 4));
  ASSERT_TRUE(store_.write(id, 3, "hidden"));
  EXPECT_EQ(slurp(file), text);
}

TEST_F(LoggerTest, PlainLinesAndOneLinePerCall) {
  const auto file = logs_ / "plain.txt";
  const auto id = make(file, false, true);
  ASSERT_TRUE(store_.write(id, 0, "one"));
  ASSERT_TRUE(store_.write(id, 0, "two\tcols"));
  // The line feed, carriage return and escape byte must come out as visible escapes, so that one
  // call can never produce a second line. Tabs and UTF-8 letters pass unchanged.
  ASSERT_TRUE(store_.write(id, 0, "forged\n[2026-01-01 00:00:00.000 ERROR] x\r\x1b[31m"));
  ASSERT_TRUE(store_.write(id, 0, "é"));
  EXPECT_EQ(slurp(file),
            "one\ntwo\tcols\nforged\\n[2026-01-01 00:00:00.000 ERROR] x\\r\\x1b[31m\né\n");
}

TEST_F(LoggerTest, RotatesAtExactlyTenMebibytes) {
  const auto file = logs_ / "app.log";
  const auto id = make(file, true, true);
  ASSERT_TRUE(store_.write(id, 0, "first"));
  // Growing the file pads it with zero bytes after "first". The next write adds two bytes, "x" and
  // a line feed, and so ends at the maximum plus 1.
  fs::resize_file(file, kLogMaxSize - 1);
  ASSERT_TRUE(store_.write(id, 0, "x"));
  EXPECT_EQ(fs::file_size(file), kLogMaxSize + 1); // below the threshold: same file
  EXPECT_FALSE(fs::exists(logs_ / "app.log.1"));

  // Cuts the file back to exactly the maximum. The size is compared before writing, and being
  // equal is enough to rotate.
  fs::resize_file(file, kLogMaxSize);
  ASSERT_TRUE(store_.write(id, 0, "fresh"));
  EXPECT_EQ(slurp(file), "fresh\n");
  EXPECT_EQ(fs::file_size(logs_ / "app.log.1"), kLogMaxSize);
  EXPECT_EQ(slurp(logs_ / "app.log.1").substr(0, 6), "first\n");
}

TEST_F(LoggerTest, KeepsFiveBackupsNewestFirst) {
  const auto file = logs_ / "trace.txt";
  const auto id = make(file, true, true);
  for (int gen = 1; gen <= 8; ++gen) {
    ASSERT_TRUE(store_.write(id, 0, "gen" + std::to_string(gen)));
    // The last generation is not padded, so the live file can be compared whole.
    if (gen < 8)
      fs::resize_file(file, kLogMaxSize); // the next write rotates
  }
  // Seven rotations: gen7 is backup 1 ... gen3 is backup 5; gen1 and gen2 are gone.
  EXPECT_EQ(slurp(file), "gen8\n");
  // Backup n holds generation 8 - n: n = 1 gives gen7 and n = 5 gives gen3. Five bytes cover
  // "gen7" and its line feed, leaving out the padding.
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(slurp(logs_ / ("trace.log." + std::to_string(n))).substr(0, 5),
              "gen" + std::to_string(8 - n) + "\n")
        << n;
  EXPECT_FALSE(fs::exists(logs_ / "trace.log.6"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(logs_))
    ++files;
  // The live file and five backups, with no leftovers of any other name.
  EXPECT_EQ(files, 6u);
}

TEST_F(LoggerTest, NonRotatingLoggerNeverRenames) {
  const auto file = logs_ / "big.log";
  const auto id = make(file, false, true);
  ASSERT_TRUE(store_.write(id, 0, "a"));
  fs::resize_file(file, kLogMaxSize + 10);
  ASSERT_TRUE(store_.write(id, 0, "b"));
  // 10 bytes of excess plus "b" and its line feed make 12.
  EXPECT_EQ(fs::file_size(file), kLogMaxSize + 12);
  EXPECT_FALSE(fs::exists(logs_ / "big.log.1"));
}

// The last extension is replaced by ".log" and the number. A name that only begins with a dot has
// no extension, so ".hidden" is kept whole.
TEST_F(LoggerTest, BackupNames) {
  const std::pair<const char*, const char*> cases[] = {{"app.log", "app.log.3"},
                                                       {"trace.txt", "trace.log.3"},
                                                       {"server", "server.log.3"},
                                                       {".hidden", ".hidden.log.3"},
                                                       {"a.b.c", "a.b.log.3"}};
  for (const auto& [name, backup] : cases)
    EXPECT_EQ(log_backup_path(fs::path("/x/y") / name, 3), fs::path("/x/y") / backup);
}

TEST_F(LoggerTest, UnknownIdsFlushAndDirectories) {
  EXPECT_EQ(store_.write("log-x-9", 0, "m").error(), "logger not found");
  EXPECT_EQ(store_.flush("log-x-9").error(), "logger not found");
  EXPECT_EQ(store_.set_level("log-x-9", 1).error(), "logger not found");
  // Dropping an unknown id is silent, unlike the three calls before it.
  store_.drop("log-x-9");

  // The folder is made at once; flushing a file never written creates nothing.
  const auto file = logs_ / "a" / "b.log";
  const auto id = make(file);
  EXPECT_TRUE(fs::is_directory(logs_ / "a"));
  EXPECT_TRUE(store_.flush(id));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store_.write(id, 0, "m"));
  EXPECT_TRUE(store_.flush(id));

  // A folder removed after creation is not made again.
  fs::remove_all(logs_ / "a");
  // The write opens the file by its path and fails, since only create makes folders.
  EXPECT_EQ(store_.write(id, 0, "m").error(), "open log: No such file or directory (os error 2)");

  store_.drop(id);
  EXPECT_EQ(store_.write(id, 0, "m").error(), "logger not found");
}

TEST_F(LoggerTest, RefusesPathsOutsideTheLogsFolder) {
  // By its spelling "escape/x.log" lies inside the logs folder, but the link leads to the root.
  // Refusing it takes resolving links, not just comparing path text.
  fs::create_symlink(root_, logs_ / "escape");
  const std::string outside[] = {
      (root_ / "x.log").string(),
      (logs_ / ".." / "x.log").string(),
      (logs_ / "sub" / ".." / ".." / "x.log").string(),
      (logs_ / "escape" / "x.log").string(),
      logs_.string(),
      "relative.log",
      "/etc/passwd",
  };
  for (const auto& p : outside) {
    auto r = store_.create("t", p, false, false, 0);
    ASSERT_FALSE(r) << p;
    // The message quotes the path as the caller gave it, with its ".." parts.
    EXPECT_EQ(r.error(),
              "log file path '" + p + "' is outside the logs folder '" + logs_.string() + "'");
  }
  EXPECT_FALSE(fs::exists(root_ / "x.log"));
  // A ".." is fine as long as the path ends up inside, even though "sub" does not exist.
  EXPECT_TRUE(store_.create("t", (logs_ / "sub" / ".." / "ok.log").string(), false, false, 0));

  // With an empty logs folder, even a path the other store would accept is refused.
  LoggerStore none{fs::path()};
  EXPECT_FALSE(none.create("t", (logs_ / "y.log").string(), false, false, 0));
}

} // namespace
} // namespace tarn::settings
