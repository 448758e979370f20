// Known folders follow XDG_DATA_HOME and HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tarn/dirs/known_folders.hpp"

namespace tarn::dirs {
namespace {

// Sets (or unsets, for nullopt) the variables for one test and restores them afterwards.
class EnvGuard {
public:
  // The environment belongs to the whole process, so guards must nest or follow one another, and
  // no other thread may read or change it meanwhile. A test that leaves out `tmp` runs with TMPDIR
  // unset.
  EnvGuard(std::optional<std::string> home, std::optional<std::string> xdg,
           std::optional<std::string> tmp = std::nullopt) {
    // All three values are copied before the first set(), since changing the environment may
    // invalidate what getenv returned.
    for (auto name : {"HOME", "XDG_DATA_HOME", "TMPDIR"})
      if (const char* v = std::getenv(name))
        saved_.emplace_back(name, v);
      else
        saved_.emplace_back(name, std::nullopt);
    set("HOME", home);
    set("XDG_DATA_HOME", xdg);
    set("TMPDIR", tmp);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_)
      set(name, value);
  }

private:
  static void set(const char* name, const std::optional<std::string>& v) {
    // The 1 makes setenv replace a value already there; with 0 an inherited HOME would survive.
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  // The name pointers stay valid because they point to string literals; nullopt records a variable
  // that was unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(KnownFolders, XdgDataHomeWinsForBothFolders) {
  EnvGuard env("/home/u", "/data/xdg");
  EXPECT_EQ(roaming_app_data(), std::filesystem::path("/data/xdg"));
  EXPECT_EQ(local_app_data(), std::filesystem::path("/data/xdg"));
  EXPECT_EQ(home(), std::filesystem::path("/home/u"));
}

// "relative/dir" fails the is_absolute() check in data_home(), which then appends .local/share to
// HOME: /home/u gives /home/u/.local/share.
TEST(KnownFolders, DefaultsUnderHome) {
  for (std::optional<std::string> xdg :
       {std::optional<std::string>{}, std::optional<std::string>(""),
        std::optional<std::string>("relative/dir")}) {
    // Built anew each round, so the previous guard has restored the environment before this one
    // saves it.
    EnvGuard env("/home/u", xdg);
    EXPECT_EQ(roaming_app_data(), std::filesystem::path("/home/u/.local/share"));
    EXPECT_EQ(local_app_data(), std::filesystem::path("/home/u/.local/share"));
  }
}

TEST(KnownFolders, UnknownWithoutHomeOrXdg) {
  EnvGuard env(std::nullopt, std::nullopt);
  EXPECT_EQ(roaming_app_data(), std::nullopt);
  EXPECT_EQ(local_app_data(), std::nullopt);
  EXPECT_EQ(home(), std::nullopt);
}

TEST(KnownFolders, Temp) {
  struct Case {
    std::optional<std::string> tmpdir;
    const char* want;
  };
  // A missing folder is still named (writes into it fail); a relative one would put temporary
  // files into the working folder and is ignored.
  const Case cases[] = {{"/var/tmp/x", "/var/tmp/x"},
                        {"/no/such/folder", "/no/such/folder"},
                        {std::nullopt, "/tmp"},
                        {"", "/tmp"},
                        {"relative/tmp", "/tmp"}};
  for (const auto& c : cases) {
    EnvGuard env("/h", std::nullopt, c.tmpdir);
    // value_or keeps the unset case printable in a failure message.
    EXPECT_EQ(temp(), std::filesystem::path(c.want)) << c.tmpdir.value_or("(unset)");
  }
}

} // namespace
} // namespace tarn::dirs
