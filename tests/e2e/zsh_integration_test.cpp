// The zsh start-up folder and the shipped integration scripts, run by a real zsh.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// Asks the driver to write the zsh start-up folder, compares the files byte for byte, and then
// starts a real zsh on that folder and reads what it prints. Answers are flattened to one string,
// so a success and an error can be checked by the same kind of comparison. In the last test the
// path returned by setup_zsh_dotdir is handed to terminal_spawn as ZDOTDIR, and the shell's output
// comes back as terminal-data events.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Success gives JSON text, so a string answer keeps its quotes and the id 1 reads "1"; an error
// gets the prefix "err:".
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Here d is the folder of the shipped scripts, not the one the start-up files are written to.
// Names other than the three tested get the .zlogin text.
std::string expected_file(const std::string& name, const std::string& d) {
  const std::string h = "# TARN Shell Integration - Auto-generated\n";
  // The inside text goes before the line that sources the script and must bring its own indent and
  // newline.
  auto block = [&](const std::string& script, const std::string& inside) {
    return "if [[ -f \"" + d + "/" + script + "\" ]]; then\n" + inside + "    . \"" + d + "/" +
           script + "\"\nfi\n";
  };
  if (name == ".zshrc")
    return h + "VSCODE_SHELL_INTEGRATION=1\nVSCODE_INJECTION=1\n" +
           block("shellIntegration-rc.zsh", "    USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n");
  if (name == ".zshenv")
    return h + "USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\"\n" + block("shellIntegration-env.zsh", "");
  if (name == ".zprofile")
    return h + block("shellIntegration-profile.zsh", "");
  return h + block("shellIntegration-login.zsh", "");
}

TEST(ZshIntegration, StartupFilesAreByteExactAndStable) {
  Driver d;
  const auto zdotdir = d.data_home() / "dev.orvane.tarn" / "zsh-integration";
  const auto integration = tarn_executable().parent_path() / "shell-integration";
  EXPECT_EQ(out(d.call("get_shell_integration_dir")), "\"" + integration.string() + "\"");
  // The second round runs over existing files and must leave the same bytes, so nothing may be
  // appended.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(out(d.call("setup_zsh_dotdir")), "\"" + zdotdir.string() + "\"");
    for (const char* name : {".zshrc", ".zshenv", ".zprofile", ".zlogin"})
      EXPECT_EQ(read_file(zdotdir / name), expected_file(name, integration.string())) << name;
  }
  // The shipped scripts are there for the files to load.
  for (const char* s : {"rc", "env", "profile", "login"})
    EXPECT_TRUE(fs::is_regular_file(integration / ("shellIntegration-" + std::string(s) + ".zsh")));
}

// A directory in place of .zlogin makes that one write fail. The command reports the error, yet
// .zshrc has been replaced and .zprofile exists.
TEST(ZshIntegration, UnwritableFileStopsAfterTheOthers) {
  Driver d;
  const auto zdotdir = d.data_home() / "dev.orvane.tarn" / "zsh-integration";
  fs::create_directories(zdotdir / ".zlogin"); // not a regular file: left as it is
  write_file(zdotdir / ".zshrc", "old");
  EXPECT_EQ(out(d.call("setup_zsh_dotdir")), "err:Failed to write .zlogin: not a regular file");
  EXPECT_NE(read_file(zdotdir / ".zshrc"), "old");
  EXPECT_TRUE(fs::exists(zdotdir / ".zprofile"));
}

TEST(ZshIntegration, ZshLoadsTheChainAndReportsItsDirectory) {
  TempDir home;
  // zsh reads its .zshrc from ZDOTDIR, so this marker shows up only if the generated file leads on
  // to the user's own one in the home folder.
  write_file(home / ".zshrc", "echo USER-RC-MARKER\n");
  Driver d({.home = home.path()});
  auto zdotdir = d.call("setup_zsh_dotdir");
  ASSERT_TRUE(zdotdir) << zdotdir.error();
  auto id =
      d.call("terminal_spawn", args({{"shell", "/usr/bin/zsh"},
                                     {"cwd", home.path().string()},
                                     {"env", args({{"ZDOTDIR", zdotdir->get<std::string>()}})}}));
  ASSERT_EQ(out(id), "1");
  // OSC 7 is the terminal sequence by which a shell reports its current directory as a file URL.
  const std::string osc7 = "\x1b]7;file://";
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    // The text is put together again on each pass, so a marker split over two events is still
    // found. After 60 seconds the loop just ends, and the checks below fail with the text
    // collected.
    text.clear();
    for (const auto& e : d.events())
      if (e.name == "terminal-data")
        text += e.payload["data"].get<std::string>();
    if (text.find("USER-RC-MARKER") != std::string::npos && text.find(osc7) != std::string::npos)
      break;
    d.wait_event("-", 20ms);
  }
  EXPECT_NE(text.find("USER-RC-MARKER"), std::string::npos) << text;
  const auto at = text.find(osc7);
  ASSERT_NE(at, std::string::npos) << text;
  const auto bel = text.find('\a', at);
  ASSERT_NE(bel, std::string::npos);
  EXPECT_TRUE(text.substr(at, bel - at).ends_with(fs::canonical(home.path()).string())) << text;
  d.call("terminal_kill", args({{"terminalId", 1}}));
}

} // namespace
} // namespace tarn::test
