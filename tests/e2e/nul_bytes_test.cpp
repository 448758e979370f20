// Texts holding a NUL byte through the headless driver. A C string ends at the NUL, so a program,
// argument, path or key that reached the system that way would name something other than what
// every check looked at. Each case would, cut at the NUL, run a program, read or write a file
// next to the fixture, or open a folder; the answer is the refusal and the fixture is untouched.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver.hpp"
#include "fake_gateway.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using gitfx::error_of;

struct Case {
  std::string cmd;
  std::string args; // JSON object text; "$" stands for the scratch folder, "\u0000" is the NUL
  std::string answer;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

constexpr char kNul[] = "nul byte found in provided data";
constexpr char kPathNul[] = "path must not contain NUL bytes";

// Runs each case and compares the answer, NUL bytes in it included.
void expect_answers(Driver& d, const std::vector<Case>& cases, const fs::path& dir) {
  const std::string nul(1, '\0');
  for (const auto& c : cases) {
    auto args = json::parse(replace_all(c.args, "$", dir.string()));
    ASSERT_TRUE(args) << c.args;
    const std::string want = replace_all(replace_all(c.answer, "$", dir.string()), "\\u0000", nul);
    EXPECT_EQ(error_of(d.call(c.cmd, *args)), want) << c.cmd << " " << c.args;
  }
}

// Programs, arguments and working folders: the spawn is refused in each command's own form.
TEST(NulBytes, NothingIsStartedWithACutCommand) {
  TempDir dir;
  Driver d;
  const std::string spawn = std::string(": ") + kNul;
  const std::vector<Case> cases = {
      {"exec", R"({"command":"ls","args":["-d","/\u0000etc"]})", "Failed to spawn 'ls'" + spawn},
      {"exec", R"({"command":"touch","args":["$/ran\u0000x"]})", "Failed to spawn 'touch'" + spawn},
      {"exec", R"({"command":"touch\u0000x","args":["$/ran"]})",
       "Failed to spawn 'touch\\u0000x'" + spawn},
      {"exec", R"({"command":"touch","args":["$/ran"],"cwd":"$\u0000/x"})",
       "Failed to spawn 'touch'" + spawn},
      {"exec", R"({"command":"touch","args":["$/ran"],"env":{"A\u0000B":"1"}})",
       "Failed to spawn 'touch'" + spawn},
      {"task_spawn", R"({"command":"touch","args":["$/ran\u0000x"],"shell":false})",
       "Failed to spawn task 'touch'" + spawn},
      {"task_spawn", R"({"command":"touch $/ran\u0000x"})",
       "Failed to spawn task 'touch $/ran\\u0000x'" + spawn},
      // A folder that does not exist once cut is refused too, not passed over for another one.
      {"task_spawn",
       R"({"command":"touch","args":["ran"],"cwd":"/nonexistent\u0000","shell":false})",
       "Failed to spawn task 'touch'" + spawn},
      {"terminal_spawn", R"({"shell":"touch","args":["$/ran\u0000x"]})",
       "Failed to spawn shell 'touch'" + spawn},
      {"terminal_spawn", R"({"shell":"touch","args":["ran"],"cwd":"/nonexistent\u0000"})",
       "Failed to spawn shell 'touch'" + spawn},
  };
  expect_answers(d, cases, dir.path());
  // The polled terminal names the shell it picked from the machine's catalogue.
  for (const char* key : {"cwd", "env"}) {
    json::Value a = json::Object{};
    if (std::string(key) == "cwd")
      a["cwd"] = dir.path().string() + std::string("\0x", 2);
    else
      a["env"] = json::Object{{"A", std::string("1\0", 2)}};
    const std::string answer = error_of(d.call("term_spawn", a));
    EXPECT_TRUE(answer.starts_with("Failed to spawn shell '")) << answer;
    EXPECT_TRUE(answer.ends_with(std::string("': ") + kNul)) << answer;
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A shell path that exists only when cut at the NUL does not exist.
  auto exists = d.call("check_shell_exists", json::Object{{"path", std::string("/bin/sh\0x", 9)}});
  ASSERT_TRUE(exists);
  EXPECT_EQ(*exists, json::Value(false));
  // The same calls without the NUL run.
  ASSERT_TRUE(d.call(
      "exec", *json::parse(R"({"command":"touch","args":[")" + (dir / "ran").string() + R"("]})")));
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

// The agent's command tool refuses with its failure answer, the spawn's text.
TEST(NulBytes, AgentRunCommandStartsNothing) {
  FakeGateway gw;
  TempDir ws;
  const fs::path root = fs::canonical(ws.path());
  Driver d;
  const json::Value wf = json::Object{
      {"id", "nul"},
      {"name", "Nul"},
      {"nodes", json::Array{json::Object{
                    {"id", "n0"},
                    {"kind", "tool"},
                    {"config", json::Object{{"name", "run_command"},
                                            {"arguments",
                                             json::Object{{"command", std::string("touch\0x", 7)},
                                                          {"args", json::Array{"ran"}}}}}}}}}};
  ASSERT_TRUE(d.call("workflow_save", json::Object{{"workflow", wf}}));
  auto r =
      d.call("workflow_run", json::Object{{"args", json::Object{{"gatewayUrl", gw.url()},
                                                                {"accessKey", "key"},
                                                                {"userToken", "tok"},
                                                                {"deviceId", "dev"},
                                                                {"model", "m1"},
                                                                {"workspaceRoot", root.string()},
                                                                {"workflowId", "nul"}}}});
  ASSERT_TRUE(r) << r.error();
  const auto& node = (*r)["node_results"][0];
  EXPECT_EQ(node["output"], std::string("error: ") + kNul);
  EXPECT_EQ(node["success"], false);
  EXPECT_FALSE(fs::exists(root / "ran"));
  // A root holding a NUL would confine the tools to another folder: the run is refused.
  auto cut = d.call("workflow_run",
                    json::Object{{"args", json::Object{{"gatewayUrl", gw.url()},
                                                       {"accessKey", "key"},
                                                       {"userToken", "tok"},
                                                       {"deviceId", "dev"},
                                                       {"model", "m1"},
                                                       {"workspaceRoot", root.string() + '\0'},
                                                       {"workflowId", "nul"}}}});
  EXPECT_EQ(error_of(cut), kPathNul);
}

// Git: a NUL in any argument is a refused start, before the guard compares anything; a NUL in a
// configuration key is a refused key. Cut at the NUL, each of these would run `touch`.
TEST(NulBytes, GitRunsNothingCut) {
  gitfx::GitWorld w;
  Driver d(w.driver_options());
  const fs::path repo = w.repo("r", {{"t", "1\n"}});
  const fs::path bare = w.root() / "bare.git";
  w.git(w.root(), {"init", "-q", "--bare", bare.string()});
  const std::string config_before = read_file(repo / ".git/config");
  const std::string start = std::string("Git error: failed to execute git: ") + kNul;
  const std::vector<Case> cases = {
      {"git_run",
       R"({"path":"$","args":["fetch","--upload-pack\u0000","touch PWNED;git-upload-pack",")" +
           bare.string() + R"("]})",
       start},
      {"git_run",
       R"({"path":"$","args":["push","--receive-pack\u0000","touch PWNED",")" + bare.string() +
           R"("]})",
       start},
      {"git_run", R"({"path":"$","args":["log","--output\u0000","OUT","-1"]})", start},
      {"git_run", R"({"path":"$","args":["log\u0000"]})", start},
      {"git_diff", R"({"path":"$","file":"t\u0000x","staged":false})", start},
      {"git_diff", R"({"path":"$","file":"t\u0000x","staged":true})", start},
      {"git_show", R"({"path":"$","file":"t\u0000x"})", start},
      {"git_add", R"({"path":"$","files":["t\u0000x"]})", start},
      {"git_set_config", R"({"path":"$","key":"user.name","value":"a\u0000b"})", start},
      {"git_set_config",
       R"({"path":"$","key":"core.fsmonitor\u0000","value":"touch PWNED; false"})",
       "Git error: git command failed: git config key 'core.fsmonitor\\u0000' is not allowed"},
      {"git_set_config", R"({"path":"$","key":"core.hooksPath\u0000","value":"hooks"})",
       "Git error: git command failed: git config key 'core.hooksPath\\u0000' is not allowed"},
      {"git_status", R"({"path":"$\u0000x"})", kPathNul},
  };
  expect_answers(d, cases, repo);
  EXPECT_EQ(read_file(repo / ".git/config"), config_before);
  ASSERT_TRUE(d.call("git_status", *json::parse(R"({"path":")" + repo.string() + R"("})")));
  for (const fs::path& p : {repo / "PWNED", repo / "OUT", w.root() / "PWNED", bare / "PWNED"})
    EXPECT_FALSE(fs::exists(p)) << p;
}

// Paths and keys handed to the system or a library: refused in each command's own form before
// anything is opened. "f" holds a secret the cut path would read; nothing new appears beside it.
TEST(NulBytes, PathsAndKeysAreRefusedBeforeAnythingOpens) {
  TempDir dir;
  Driver d;
  write_file(dir / "f", "secret");
  fs::create_directories(dir / "d");
  const std::string logs = (d.data_home() / "dev.orvane.tarn/UserData/logs").string();
  const std::string io = std::string(": ") + kPathNul;
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"$/f\u0000x"})", kPathNul},
      {"md5_file", R"({"path":"$/f\u0000x"})", "Failed to open file" + io},
      {"sha256_file", R"({"path":"$/f\u0000x"})", "Failed to open file" + io},
      {"file_hashes", R"({"path":"$/f\u0000x"})", "Failed to open file" + io},
      {"file_hash", R"({"path":"$/f\u0000x"})", "Failed to read file" + io},
      {"count_lines", R"({"path":"$/f\u0000x"})", "Failed to open file" + io},
      {"file_summary", R"({"path":"$/f\u0000x"})", "Failed to read file" + io},
      {"files_equal", R"({"path1":"$/f\u0000x","path2":"$/f"})", "Failed to stat file 1" + io},
      {"files_equal", R"({"path1":"$/f","path2":"$/f\u0000x"})", "Failed to stat file 2" + io},
      {"is_binary_file", R"({"path":"$/f\u0000x"})", "I/O error at $/f\\u0000x" + io},
      {"zip_create", R"({"sourceDir":"$/d","zipPath":"$/out.zip\u0000x"})",
       "Failed to create zip" + io},
      {"zip_create", R"({"sourceDir":"$\u0000x","zipPath":"$/out.zip"})",
       "Failed to create zip" + io},
      {"zip_list", R"({"path":"$/f\u0000x"})", "Failed to open zip" + io},
      {"zip_extract_file", R"({"zipPath":"$/f\u0000x","entryName":"a"})",
       "Failed to open zip" + io},
      {"search_workspace", R"({"root":"$\u0000x","query":"secret"})",
       "I/O error at $\\u0000x" + io},
      {"search_text", R"({"root":"$\u0000x","query":"secret"})", "I/O error at $\\u0000x" + io},
      {"search_workspace_replace_apply",
       R"({"root":"$\u0000x","query":"secret","replacement":"gone"})",
       "I/O error at $\\u0000x" + io},
      {"search_files", R"({"root":"$\u0000x","pattern":"f"})", "I/O error at $\\u0000x" + io},
      {"search_workspace_grouped", R"({"root":"$\u0000x","query":"secret"})",
       "I/O error at $\\u0000x" + io},
      {"watch_start", R"({"paths":["$\u0000x"],"options":{"recursive":false}})",
       "Failed to watch '$\\u0000x'" + io},
      // Cut at the NUL, this would watch the whole scratch folder, subfolder and all.
      {"watch_start", R"({"paths":["$\u0000/x"],"options":{"recursive":true}})",
       "Failed to watch '$\\u0000/x'" + io},
      {"sag_ingest_project", R"({"args":{"workspaceRoot":"$\u0000x"}})", kPathNul},
      // These commands answer their outermost message alone; the cause stays beneath it.
      {"settings_load", R"({"path":"$/f\u0000x","scope":"user"})",
       "failed to read user settings file"},
      {"tasks_parse_config", R"({"workspace":"$\u0000x"})",
       "failed to read tasks.json at $\\u0000x/.vscode/tasks.json"},
      {"dap_get_launch_configs", R"({"workspace":"$\u0000x"})",
       "failed to read $\\u0000x/.vscode/launch.json"},
      {"log_create_logger",
       R"({"name":"n","filepath":")" + logs +
           R"(/a.log\u0000x","rotating":false,"donotUseFormatters":false,"level":0})",
       "log file path '" + logs + "/a.log\\u0000x'" + io},
      {"semantic_index_status", R"({"root":"$\u0000x"})", kPathNul},
      {"extension_get_contributions", R"({"extensionDir":"$\u0000x"})", "read package.json" + io},
      {"install_extension", R"({"vsixPath":"$/f\u0000x"})",
       "install: failed to open .vsix file" + io},
      {"wasm_load_extension", R"({"extensionId":"x","wasmPath":"$/f\u0000x"})",
       "failed to load wasm component $/f\\u0000x" + io},
      {"remote_connect_container", R"({"configPath":"$/f\u0000x"})",
       "container connect failed: " + std::string(kPathNul)},
      {"secret_set", R"({"key":"k\u0000x","value":"v"})", std::string("keyring error: ") + kNul},
      {"secret_get", R"({"key":"k\u0000x"})", std::string("keyring error: ") + kNul},
      {"secret_delete", R"({"key":"k\u0000x"})", std::string("keyring error: ") + kNul},
      {"remote_connect_ssh",
       R"({"host":"127.0.0.1\u0000x","user":"u","auth":{"kind":"password","password":"p"}})",
       std::string("SSH connect failed: ") + kNul},
      {"create_window", R"({"label":"w2","title":"t","url":"https://a.example\u0000x"})",
       std::string("Invalid URL: ") + kNul},
  };
  expect_answers(d, cases, dir.path());
  EXPECT_EQ(read_file(dir / "f"), "secret");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
  EXPECT_FALSE(fs::exists(logs + "/a.log"));

  // The same paths without the NUL work; keys bound to the database with their length keep
  // working, NUL and all.
  EXPECT_EQ(
      error_of(d.call("md5_file", *json::parse(R"({"path":")" + (dir / "f").string() + R"("})"))),
      "<ok: \"5ebe2294ecd0e0f08eab7690d2a6ee69\">");
  ASSERT_TRUE(d.call("storage_set", *json::parse(R"({"key":"k\u0000x","value":"v"})")));
  EXPECT_EQ(gitfx::text_of(d.call("storage_get", *json::parse(R"({"key":"k\u0000x"})"))), "\"v\"");
  EXPECT_EQ(gitfx::text_of(d.call("storage_get", *json::parse(R"({"key":"k"})"))), "null");
}

// A key holding a NUL never reaches the keyring, where it would be cut and name the secret of
// another key: the secret stored under the key before the NUL is neither replaced nor deleted.
TEST(NulBytes, SecretKeyNextToARealOne) {
  Driver d;
  ASSERT_TRUE(d.call("secret_set", json::Object{{"key", "acct"}, {"value", "kept"}}));
  const std::string evil("acct\0evil", 9);
  const std::string refused = std::string("keyring error: ") + kNul;
  EXPECT_EQ(error_of(d.call("secret_set", json::Object{{"key", evil}, {"value", "stolen"}})),
            refused);
  EXPECT_EQ(error_of(d.call("secret_delete", json::Object{{"key", evil}})), refused);
  EXPECT_EQ(gitfx::text_of(d.call("secret_get", json::Object{{"key", "acct"}})), "\"kept\"");
  ASSERT_TRUE(d.call("secret_delete", json::Object{{"key", "acct"}}));
  EXPECT_EQ(gitfx::text_of(d.call("secret_get", json::Object{{"key", "acct"}})), "null");
}

} // namespace
} // namespace tarn::test
