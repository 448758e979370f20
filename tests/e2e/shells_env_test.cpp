// Shell discovery and environment queries through the headless driver, with PATH pointing at
// folders of shims so the answers are known.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Lets a call site write its arguments as a braced list of pairs. The key type is const because
// that is the pair type json::Object is built from here.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Turns either outcome into one string, so success and failure are compared the same way. A JSON
// string reply starts with a quote, so it cannot be mistaken for an error, which starts with err:
// and no quote.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Writes a script that exits with 0 and returns its full path for use in expected answers. The
// mode is set after the write because the file has to exist first; 0644 leaves out the execute
// bits.
std::string shim(const fs::path& dir, const std::string& name, bool executable = true) {
  write_file(dir / name, "#!/bin/sh\nexit 0\n");
  ::chmod((dir / name).c_str(), executable ? 0755 : 0644);
  return (dir / name).string();
}

TEST(ShellsEnv, ShellTablesFollowPathAndShell) {
  TempDir bin;
  const auto pwsh = shim(bin.path(), "pwsh");
  const auto bash = shim(bin.path(), "bash");
  // PATH holds just the temporary folder, so shells installed on the machine cannot enter the
  // answers. SHELL names the pwsh shim, which is what makes it the default below.
  Driver d({.env = {{"PATH", bin.path().string()}, {"SHELL", pwsh}}});
  // The bash shim is on PATH too but is not expected here, while the profile list below has it.
  // The whole JSON text is compared, so member order counts as well.
  EXPECT_EQ(out(d.call("get_available_shells")),
            R"([{"is_default":true,"name":"PowerShell Core","path":")" + pwsh + R"("}])");
  EXPECT_EQ(out(d.call("terminal_get_profiles")),
            R"([{"args":[],"color":null,"icon":"terminal-powershell","name":"PowerShell Core",)"
            R"("shell_path":")" +
                pwsh +
                R"("},{"args":[],"color":null,"icon":"terminal","name":"Git Bash","shell_path":")" +
                bash + R"("}])");
  // A string reply is JSON, hence the added quotes around the path.
  EXPECT_EQ(out(d.call("get_default_shell")), "\"" + pwsh + "\"");
  EXPECT_EQ(out(d.call("terminal_detect_shell")), "\"" + pwsh + "\"");
}

TEST(ShellsEnv, EmptyPathGivesTheFallbackProfile) {
  TempDir empty;
  // The folder exists but holds no shell, so the shell list is empty while the profile list still
  // has one entry, with a bare program name in place of a found path.
  Driver d({.env = {{"PATH", empty.path().string()}}});
  EXPECT_EQ(out(d.call("get_available_shells")), "[]");
  EXPECT_EQ(out(d.call("terminal_get_profiles")),
            R"([{"args":[],"color":null,"icon":"terminal-powershell","name":"PowerShell",)"
            R"("shell_path":"powershell.exe"}])");
}

TEST(ShellsEnv, DefaultsWithoutShell) {
  // Both variables are removed, so neither can decide the answer and the four commands have to
  // agree on /bin/sh.
  Driver d({.unset_env = {"SHELL", "COMSPEC"}});
  for (const char* cmd : {"get_shell", "get_default_shell", "terminal_detect_shell", "env_shell"})
    EXPECT_EQ(out(d.call(cmd)), R"("/bin/sh")") << cmd;
  // With COMSPEC set and SHELL absent the commands part ways: env_shell answers COMSPEC, get_shell
  // stays with /bin/sh. The designated initializers must keep the order in which the options are
  // declared.
  Driver c({.env = {{"COMSPEC", "/opt/cmd"}}, .unset_env = {"SHELL"}});
  EXPECT_EQ(out(c.call("env_shell")), R"("/opt/cmd")");
  EXPECT_EQ(out(c.call("get_shell")), R"("/bin/sh")");
}

TEST(ShellsEnv, CheckShellExists) {
  TempDir bin;
  shim(bin.path(), "myshell");
  shim(bin.path(), "plainfile", false);
  Driver d({.env = {{"PATH", bin.path().string()}}});
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {bin.path().string(), true}, // a directory
      {"myshell", true},           // found on PATH
      {"nope-shell", false},
      {"plainfile", false}, // on PATH but not executable
      {"", false},
  };
  // The path goes into the failure message because the loop runs the same expectation for every
  // row.
  for (const auto& c : cases)
    EXPECT_EQ(out(d.call("check_shell_exists", args({{"path", c.path}}))),
              c.exists ? "true" : "false")
        << c.path;
  // A call without arguments is an error, not false; the empty path in the table is a valid
  // argument that answers false.
  EXPECT_EQ(out(d.call("check_shell_exists")),
            "err:invalid args `path` for command `check_shell_exists`: command check_shell_exists "
            "missing required key path");
}

TEST(ShellsEnv, EnvironmentLeavesOutCredentials) {
  // The names mix upper and lower case. AUTHOR_NAME and MYAWS_REGION_X carry AUTH and AWS merely
  // inside longer words and are still expected to be left out.
  Driver d({.env = {{"GITHUB_TOKEN", "t"},
                    {"MY_SECRET_FILE", "s"},
                    {"npm_config_password", "p"},
                    {"ssh_auth_sock", "a"},
                    {"AUTHOR_NAME", "n"},
                    {"MYAWS_REGION_X", "r"},
                    {"TARN_PLAIN", "kept"},
                    {"PATH", "/usr/bin:/bin"}}});
  auto all = d.call("get_all_env");
  // This has to stop the test on failure, since the next line dereferences the reply.
  ASSERT_TRUE(all);
  const Value& obj = *all;
  for (const char* gone : {"GITHUB_TOKEN", "MY_SECRET_FILE", "npm_config_password", "ssh_auth_sock",
                           "AUTHOR_NAME", "MYAWS_REGION_X"})
    EXPECT_FALSE(obj.contains(gone)) << gone;
  ASSERT_TRUE(obj.contains("PATH"));
  EXPECT_EQ(obj.at("PATH").get<std::string>(), "/usr/bin:/bin");
  EXPECT_EQ(obj.at("TARN_PLAIN").get<std::string>(), "kept");

  // A withheld variable gets the same null as an unset one further down, so the reply does not
  // reveal that it exists.
  EXPECT_EQ(out(d.call("get_env", args({{"key", "GITHUB_TOKEN"}}))), "null");
  // The lookup is case-sensitive: path does not find PATH.
  EXPECT_EQ(out(d.call("get_env", args({{"key", "path"}}))), "null");
  EXPECT_EQ(out(d.call("get_env", args({{"key", "PATH"}}))), R"("/usr/bin:/bin")");
  EXPECT_EQ(out(d.call("get_env", args({{"key", "TARN_UNSET_X"}}))), "null");
}

TEST(ShellsEnv, HostQueries) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the text stays
  // terminated even if the name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // HOME is the driver's temporary folder; homedir comes from the password database instead.
  Driver d({.env = {{"TMPDIR", "/var/tmp/x"}}});
  const std::string arch = u.machine;
  EXPECT_EQ(out(d.call("env_app_host")), R"({"arch":")" + arch + R"(","os":"linux"})");
  auto info = d.call("get_os_info");
  ASSERT_TRUE(info);
  const Value& o = *info;
  // Pins the member set to the five read below; a new member in the reply must be added here too.
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("platform").get<std::string>(), "linux");
  EXPECT_EQ(o.at("arch").get<std::string>(), arch);
  EXPECT_EQ(o.at("hostname").get<std::string>(), host);
  EXPECT_NE(o.at("homedir").get<std::string>(), d.home().string());
  EXPECT_EQ(o.at("tmpdir").get<std::string>(), "/var/tmp/x");
}

} // namespace
} // namespace tarn::test
