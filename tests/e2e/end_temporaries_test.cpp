// The core's end removes the whole-file temporaries of writes still in flight: SIGTERM while
// zip_create writes an archive of a few hundred MiB leaves no ".tarn-*.tmp" in the destination
// folder (nor an archive), for each end signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "scratch.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Object;

bool holds_temporary(const fs::path& dir) {
  for (const auto& name : names_in(dir))
    if (name.starts_with(".tarn-") && name.ends_with(".tmp"))
      return true;
  return false;
}

TEST(EndTemporaries, AnEndSignalDuringZipCreateLeavesNoTemporaryFile) {
  TempDir t;
  // Data that does not compress, so the archive is written for a while.
  fs::create_directories(t / "src");
  ASSERT_EQ(shell_output("head -c 320M /dev/urandom > " + sh_quote((t / "src/blob").string()) +
                         " && echo ok"),
            "ok");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const fs::path out = t / ("out-" + std::to_string(sig));
    fs::create_directories(out);
    Driver d;
    d.send("zip_create",
           Object{{"sourceDir", (t / "src").string()}, {"zipPath", (out / "a.zip").string()}});
    ASSERT_TRUE(eventually([&] { return holds_temporary(out); }));
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + sig);
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
  }
}

} // namespace
} // namespace tarn::test
