// Executable lookup and the shell tables over folders of shims.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tarn/terminal/shells.hpp"

namespace tarn::terminal {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of shims in the temporary folder, points PATH at it and checks which path
// the lookup gives back; a table test without the fixture maps shell names to icons. PATH and the
// working directory belong to the whole process, so the fixture saves both before a test changes
// them and puts them back afterwards. The shims differ in mode, kind and folder, so each expected
// path shows which candidate was skipped.
class Lookup : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one program
    // reuse the path, so TearDown must empty it: create_symlink fails on a link that is already
    // there.
    root_ = fs::temp_directory_path() / ("tarn-shells-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "a" / "dirshell");
    make(root_ / "a" / "plain", 0644);
    make(root_ / "b" / "plain", 0755);
    make(root_ / "b" / "pwsh", 0755);
    fs::create_symlink(root_ / "b" / "pwsh", root_ / "a" / "linked");
    if (const char* p = std::getenv("PATH"))
      old_path_ = p;
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Comes before the removal, so the process does not stay in a deleted folder, where the next
    // current_path() would fail.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  static void make(const fs::path& p, int mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  fs::path root_;
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(Lookup, PathOrderAndWhatCounts) {
  const std::string a = (root_ / "a").string(), b = (root_ / "b").string();
  ::setenv("PATH", (a + ":" + b).c_str(), 1);
  // Not executable in a, executable in b; a folder never counts; links are followed.
  EXPECT_EQ(find_in_path("plain"), b + "/plain");
  EXPECT_EQ(find_in_path("dirshell"), std::nullopt);
  EXPECT_EQ(find_in_path("linked"), a + "/linked");
  EXPECT_EQ(find_in_path("missing"), std::nullopt);
  EXPECT_EQ(find_table_executable("pwsh.exe"), b + "/pwsh");
  EXPECT_EQ(find_in_path("pwsh.exe"), std::nullopt);
}

TEST_F(Lookup, NamesWithSlashAndEmptyEntries) {
  fs::current_path(root_);
  ::setenv("PATH", ":/nonexistent", 1);
  // Read back from the system instead of taken from root_, as the temporary folder may itself be
  // reached through a link.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(find_in_path("b/pwsh"), cwd + "/b/pwsh");
  EXPECT_EQ(find_in_path((root_ / "b/pwsh").string()), (root_ / "b/pwsh").string());
  // Naming the file by path does not lift the need for the executable bit: a/plain has mode 0644.
  EXPECT_EQ(find_in_path("a/plain"), std::nullopt);
  fs::current_path(root_ / "b");
  EXPECT_EQ(find_in_path("pwsh"), fs::current_path().string() + "/pwsh"); // empty entry = cwd
  ::unsetenv("PATH");
  EXPECT_EQ(find_in_path("pwsh"), std::nullopt);
}

// The odd rows fix how names match: "xcmd" gets the cmd icon without being an exact name, while
// the capital B sends "Bash" and "Git Bash" to the plain icon.
TEST(Shells, IconRule) {
  struct Case {
    const char* name;
    const char* icon;
  } cases[] = {
      {"bash", "terminal-bash"},
      {"fish", "terminal-fish"},
      {"zsh", "terminal-zsh"},
      {"PowerShell", "terminal-powershell"},
      {"powershell", "terminal-powershell"},
      {"Command Prompt", "terminal-cmd"},
      {"xcmd", "terminal-cmd"},
      {"Git Bash", "terminal"},
      {"WSL", "terminal"},
      {"Bash", "terminal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(icon_for_shell(c.name), c.icon) << c.name;
}

} // namespace
} // namespace tarn::terminal
