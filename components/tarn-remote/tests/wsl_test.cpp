// The WSL back end with a `wsl` script of the test's own on PATH (no real WSL runs here).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarn/remote/manager.hpp"
#include "tarn/remote/wsl.hpp"

namespace tarn::remote::wsl {
namespace {

namespace fs = std::filesystem;

class WslScript : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-wsl-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The script records its arguments (one per line) and plays a distribution named "ubuntu".
    std::ofstream(dir_ / "wsl") << "#!/bin/sh\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                << (dir_ / "args").string()
                                << "\"\n"
                                   "if [ \"$1\" = --list ]; then\n"
                                   "  printf '  NAME STATE VERSION\\r\\n* ubuntu Running 2\\r\\n'\n"
                                   "  printf '  old Stopped 1\\r\\n'; exit 0; fi\n"
                                   "if [ \"$2\" != ubuntu ]; then printf 'no such distro\\n' >&2;"
                                   " exit 1; fi\n"
                                   "shift 3; exec \"$@\"\n";
    fs::permissions(dir_ / "wsl", fs::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string args() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(WslScript, ListProbeAndRun) {
  auto list = list_wsl_distros();
  ASSERT_TRUE(list);
  EXPECT_EQ(args(), "--list\n--verbose\n");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "ubuntu");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_EQ((*list)[1].version, 1);

  auto t = WslTransport::connect("ubuntu");
  ASSERT_TRUE(t);
  EXPECT_EQ(args(), "-d\nubuntu\n--\necho\nok\n");
  auto out = (*t)->exec("printf 'a\\377'; echo err >&2; exit 5");
  ASSERT_TRUE(out);
  EXPECT_EQ(args(), "-d\nubuntu\n--\nsh\n-c\nprintf 'a\\377'; echo err >&2; exit 5\n");
  EXPECT_EQ(out->stdout_text(), "a\xef\xbf\xbd");
  EXPECT_EQ(out->stderr_text(), "err\n");
  EXPECT_EQ(out->exit_code, 5);
  EXPECT_TRUE((*t)->disconnect());
}

TEST_F(WslScript, UnreachableDistroRegistersNothing) {
  RemoteManagerStore store;
  auto info = store.connect_wsl("nope");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "cannot reach WSL distro 'nope': no such distro\n");
  EXPECT_TRUE(store.list().empty());
  auto ok = store.connect_wsl("ubuntu");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->label, "WSL: ubuntu");
  EXPECT_EQ(ok->kind, RemoteKind::wsl);
  EXPECT_TRUE(store.disconnect(ok->id));
}

TEST(Wsl, MissingProgram) {
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto list = list_wsl_distros();
  auto probe = WslTransport::connect("x");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "running wsl --list --verbose");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::remote::wsl
