// Debug commands through the headless driver. Launch configurations: no file, a directory in
// place of the file, a file with a comment, a trailing comma, an unknown member and a bad entry,
// and the file-level failures. The adapter registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Turns a result into one string, so a single EXPECT_EQ can check a reply or an error. The "ok:"
// prefix keeps a successful reply apart from an error text with the same wording.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

std::string configs(Driver& d, const std::string& workspace) {
  return answer(d.call("dap_get_launch_configs", Value::object({{"workspace", workspace}})));
}

TEST(DebugLaunchConfigs, ReadsTheWorkspaceFile) {
  Driver d;
  TempDir ws;
  EXPECT_EQ(configs(d, ws.path().string()), R"(ok:{"compounds":[],"configs":[]})");
  // create_directories makes a directory with the file's own name. It must read like a missing
  // file: empty lists and no error.
  fs::create_directories(ws / ".vscode/launch.json");
  EXPECT_EQ(configs(d, ws.path().string()), R"(ok:{"compounds":[],"configs":[]})");
  // The directory has to go first, because a regular file is written at the same path next.
  fs::remove(ws / ".vscode/launch.json");

  // The first entry carries the unknown member `zz`, with its keys in the order b, a. The second
  // has no name and is dropped without failing the file, so one entry is left of two.
  write_file(ws / ".vscode/launch.json", R"(// comment
{"configurations":[
  {"name":"a","type":"lldb","request":"launch","program":"/bin/true","zz":{"b":1,"a":2}},
  {"type":"lldb","request":"launch"},
]})");
  // The workspace is passed with a trailing slash here and without one in the calls through
  // `configs`; both must lead to the same file.
  auto r =
      d.call("dap_get_launch_configs", Value::object({{"workspace", ws.path().string() + "/"}}));
  ASSERT_TRUE(r) << r.error();
  const auto& c = (*r)["configs"];
  ASSERT_EQ(c.size(), 1u);
  // Members absent from the file come back filled in: `args` as [], `env` as {}, the others as
  // null. `zz` is kept, and its keys come out sorted.
  EXPECT_EQ(json::to_string(c[0]),
            R"({"args":[],"console":null,"cwd":null,"env":{},"name":"a","postDebugTask":null,)"
            R"("preLaunchTask":null,"program":"/bin/true","request":"launch","type":"lldb",)"
            R"("zz":{"a":2,"b":1}})");

  // A byte order mark in front of an otherwise valid object is a parse failure.
  write_file(ws / ".vscode/launch.json", "\xEF\xBB\xBF{}");
  const std::string path = (ws / ".vscode/launch.json").string();
  EXPECT_EQ(configs(d, ws.path().string()), "failed to parse " + path);
  // A block comment is refused, although the line comment in the earlier file was accepted.
  write_file(ws / ".vscode/launch.json", "{/* c */}");
  EXPECT_EQ(configs(d, ws.path().string()), "failed to parse " + path);
  // The byte 0xFF cannot occur in UTF-8, so this fails as a read and not as a parse; the two
  // messages differ in that one word.
  write_file(ws / ".vscode/launch.json", "{\"configurations\":[{\"name\":\"\xFF\"}]}");
  EXPECT_EQ(configs(d, ws.path().string()), "failed to read " + path);
  EXPECT_EQ(answer(d.call("dap_get_launch_configs", Value::object())),
            "invalid args `workspace` for command `dap_get_launch_configs`: command "
            "dap_get_launch_configs missing required key workspace");
  EXPECT_EQ(answer(d.call("dap_get_launch_configs", Value::object({{"workspace", 1}}))),
            "invalid args `workspace` for command `dap_get_launch_configs`: invalid type: "
            "integer `1`, expected a string");
}

TEST(DebugAdapterRegistry, ListsTheFiveTypes) {
  Driver d;
  auto r = d.call("dap_get_adapter_registry");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> lines;
  for (const auto& e : *r)
    lines.push_back(json::to_string(e));
  // Sorting the serialized entries makes the check independent of the registry's order. The
  // expected list follows byte order: `["dap"]` precedes `[]` because a quote (0x22) is below a
  // closing bracket (0x5D), and "OpenDebugAD7" precedes "debugpy-adapter" because capitals sort
  // below small letters.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"args":["dap"],"command":"dlv","commandLine":"dlv dap",)"
                       R"("runtime":null,"typeName":"go"})",
                       R"({"args":[],"command":"OpenDebugAD7","commandLine":"OpenDebugAD7",)"
                       R"("runtime":null,"typeName":"cppdbg"})",
                       R"({"args":[],"command":"debugpy-adapter","commandLine":)"
                       R"("python3 debugpy-adapter","runtime":"python3","typeName":"python"})",
                       R"({"args":[],"command":"js-debug-adapter","commandLine":)"
                       R"("node js-debug-adapter","runtime":"node","typeName":"node"})",
                       R"({"args":[],"command":"lldb-dap","commandLine":"lldb-dap",)"
                       R"("runtime":null,"typeName":"lldb"})",
                   }));
}

} // namespace
} // namespace tarn::test
