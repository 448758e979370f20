// A full disk through the headless driver: the core runs in a private mount namespace (as root)
// where a small tmpfs is mounted over its logs folder. A log line that does not fit leaves the
// file holding whole lines only, and a whole-file write that does not fit leaves the old content
// and no temporary file. The test sees the tmpfs through /proc/<pid>/root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "driver.hpp"
#include "scratch.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;

TEST(FullDisk, LogLinesStayWholeAndWritesKeepTheOldContent) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a private mount namespace needs root";
  TempDir home;
  const fs::path logs = home / ".local/share/dev.orvane.tarn/UserData/logs";
  fs::create_directories(logs);
  DriverOptions o{.home = home.path()};
  o.launcher = {"unshare",
                "--mount",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"",
                logs.string()};
  Driver d(o);
  ASSERT_TRUE(d.call("uuid_v4")); // the core runs: its mount is in place
  const fs::path full =
      fs::path("/proc/" + std::to_string(d.pid()) + "/root") / logs.relative_path();

  ASSERT_TRUE(
      d.call("write_file", Object{{"path", (logs / "doc.txt").string()}, {"content", "old"}}));
  {
    std::ofstream filler(full / "filler", std::ios::binary);
    filler << std::string(20000, 'f');
  }
  auto logger = d.call("log_create_logger", Object{{"name", "app"},
                                                   {"filepath", (logs / "app.log").string()},
                                                   {"rotating", false},
                                                   {"donotUseFormatters", true},
                                                   {"level", 0}});
  ASSERT_TRUE(logger) << logger.error();
  auto line = [&](char c) {
    return d.call("log_write",
                  Object{{"loggerId", *logger}, {"level", 2}, {"message", std::string(3000, c)}});
  };
  const std::string no_space = "write log: No space left on device (os error 28)";
  int written = 0;
  for (; written < 100; ++written) {
    auto r = line('a');
    if (!r) {
      EXPECT_EQ(r.error(), no_space);
      break;
    }
  }
  ASSERT_GT(written, 0);
  ASSERT_LT(written, 100);
  const std::string whole(3000, 'a');
  std::string expected;
  for (int i = 0; i < written; ++i)
    expected += whole + "\n";
  EXPECT_EQ(read_file(full / "app.log"), expected);
  EXPECT_EQ(line('b').error(), no_space);
  EXPECT_EQ(read_file(full / "app.log"), expected);

  auto big = d.call("write_file", Object{{"path", (logs / "doc.txt").string()},
                                         {"content", std::string(30000, 'n')}});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().ends_with("No space left on device (os error 28)")) << big.error();
  EXPECT_EQ(read_file(full / "doc.txt"), "old");
  EXPECT_EQ(names_in(full), (std::vector<std::string>{"app.log", "doc.txt", "filler"}));

  // Once there is room again, the next line follows the whole ones.
  fs::remove(full / "filler");
  ASSERT_TRUE(line('c'));
  EXPECT_EQ(read_file(full / "app.log"), expected + std::string(3000, 'c') + "\n");
  ASSERT_TRUE(
      d.call("write_file", Object{{"path", (logs / "doc.txt").string()}, {"content", "new"}}));
  EXPECT_EQ(read_file(full / "doc.txt"), "new");
  EXPECT_EQ(names_in(full), (std::vector<std::string>{"app.log", "doc.txt"}));
}

} // namespace
} // namespace tarn::test
