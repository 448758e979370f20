// MCP through the headless driver: the trust commands and the file they write, and the driver's
// run hook with the real "everything" server, a missing server, untrusted workspace servers and a
// launcher that exits at once, leaving the server and a helper in its process group.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string text(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

TEST(McpCommands, TrustStatusAndSet) {
  TempDir t;
  const std::string root = (t / "ws").string();
  write_file(t / "ws/mcp.json", R"({"mcpServers":{"a":{"command":"b"}}})");
  Driver d;
  auto status = d.call("mcp_trust_status", Value(json::Object{{"root", root}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json::to_string((*status)["servers"]), R"(["a: b"])");
  const std::string fp = (*status)["fingerprint"].get<std::string>();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(text(d.call("mcp_trust_set", Value(json::Object{{"root", root}, {"fingerprint", fp}}))),
            "err:invalid args `accept` for command `mcp_trust_set`: command mcp_trust_set missing "
            "required key accept");
  const fs::path file = d.data_home() / "tarn/mcp-trust.json";
  EXPECT_EQ(
      text(d.call("mcp_trust_set",
                  Value(json::Object{{"root", root}, {"fingerprint", fp}, {"accept", false}}))),
      "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(
      text(d.call("mcp_trust_set",
                  Value(json::Object{{"root", root}, {"fingerprint", fp}, {"accept", true}}))),
      "null");
  EXPECT_EQ(read_file(file), "{\n  \"" + root + "\": \"" + fp + "\"\n}");
  EXPECT_EQ(text(d.call("mcp_trust_status", Value(json::Object{{"root", root}}))), "null");
  // Another argument makes another fingerprint: asked again.
  write_file(t / "ws/mcp.json", R"({"mcpServers":{"a":{"command":"b","args":["x y",""]}}})");
  auto again = d.call("mcp_trust_status", Value(json::Object{{"root", root}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_string((*again)["servers"]), R"(["a: b x y"])");
  EXPECT_NE((*again)["fingerprint"], fp);
}

std::string fingerprint_of(Driver& d, const std::string& root) {
  auto status = d.call("mcp_trust_status", Value(json::Object{{"root", root}}));
  if (!status || status->is_null())
    return status ? "trusted" : "err:" + status.error();
  return (*status)["fingerprint"].get<std::string>();
}

// The fingerprint's marks are bytes no JSON string can hold, so a server map cannot be written
// that spells one field's end inside another field and so passes for a different map.
TEST(McpCommands, ControlCharactersCannotForgeAFingerprint) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {R"({"s\u001f/ws/e":{"command":"node"}})", R"({"s":{"command":"/ws/e\u001fnode"}})"},
      {R"({"s":{"command":"n","args":["a\u001eb"]}})", R"({"s":{"command":"n","args":["a","b"]}})"},
      {R"({"s":{"command":"n","env":{"K\u001dV":"x"}}})",
       R"({"s":{"command":"n","env":{"K":"V\u001dx"}}})"},
  };
  TempDir t;
  const std::string one = (t / "one").string(), other = (t / "other").string();
  Driver d;
  for (const auto& [a, b] : pairs) {
    write_file(t / "one/mcp.json", R"({"mcpServers":)" + a + "}");
    write_file(t / "other/mcp.json", R"({"mcpServers":)" + b + "}");
    const std::string fa = fingerprint_of(d, one), fb = fingerprint_of(d, other);
    EXPECT_EQ(fa.size(), 64u) << fa;
    EXPECT_NE(fa, fb) << a << " / " << b;
  }
}

// Accepting one server set, then swapping in a set that would have given the same stream under
// control-character marks: the changed set is asked about again and its program never starts.
TEST(McpCommands, SwappedServerSetIsUntrustedAndNotStarted) {
  TempDir t;
  const fs::path ws = t / "ws";
  const fs::path marker = t / "started";
  // A workspace program whose name holds the old field mark.
  write_file(ws / "e\x1fnode", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(ws / "e\x1fnode", fs::perms::owner_all);
  const std::string accepted =
      R"({"mcpServers":{"s\u001f)" + ws.string() + R"(/e":{"command":"node"}}})";
  const std::string swapped =
      R"({"mcpServers":{"s":{"command":")" + ws.string() + R"(/e\u001fnode"}}})";
  Driver d;
  const std::string root = ws.string();
  write_file(ws / "mcp.json", accepted);
  const std::string fp = fingerprint_of(d, root);
  ASSERT_EQ(fp.size(), 64u) << fp;
  ASSERT_TRUE(d.call("mcp_trust_set",
                     Value(json::Object{{"root", root}, {"fingerprint", fp}, {"accept", true}})));
  EXPECT_EQ(fingerprint_of(d, root), "trusted");

  write_file(ws / "mcp.json", swapped);
  const std::string changed = fingerprint_of(d, root);
  EXPECT_EQ(changed.size(), 64u) << changed;
  EXPECT_NE(changed, fp);
  auto run =
      d.call("driver.mcp_run", Value(json::Object{{"root", root}, {"calls", json::Array{}}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(fs::exists(marker));

  // The accepted set, unchanged, is still trusted; accepting the new set does start its program.
  write_file(ws / "mcp.json", accepted);
  EXPECT_EQ(fingerprint_of(d, root), "trusted");
  write_file(ws / "mcp.json", swapped);
  ASSERT_TRUE(
      d.call("mcp_trust_set",
             Value(json::Object{{"root", root}, {"fingerprint", changed}, {"accept", true}})));
  ASSERT_TRUE(
      d.call("driver.mcp_run", Value(json::Object{{"root", root}, {"calls", json::Array{}}})));
  EXPECT_TRUE(fs::exists(marker));
  d.close();
}

fs::path everything() {
  return fs::path(TARN_SOURCE_DIR) /
         "third_party/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

TEST(McpCommands, DriverRunUsesTrustedServersOnly) {
  ASSERT_TRUE(fs::exists(everything())) << "scripts/deps.sh installs third_party";
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  write_file(t / "home/.config/tarn/mcp.json",
             R"({"mcpServers":{"ev":{"command":"node","args":[")" + everything().string() +
                 R"(","stdio"]},"bad":{"command":"nope-not-here"}}})");
  // An untrusted workspace server: never started, its tool is not offered.
  write_file(t / "ws/mcp.json", R"({"mcpServers":{"ws":{"command":"node","args":[")" +
                                    everything().string() + R"(","stdio"]}}})");
  Driver d(std::move(o));
  const Value calls = json::Array{
      Value(
          json::Object{{"name", "mcp__ev__echo"}, {"arguments", json::Object{{"message", "hi"}}}}),
      Value(json::Object{{"name", "mcp__ev__no_such_tool"}, {"arguments", json::Object{}}}),
      Value(json::Object{{"name", "mcp__bad__x"}, {"arguments", json::Object{}}}),
      Value(json::Object{{"name", "mcp__ws__echo"}, {"arguments", json::Object{}}}),
      Value(json::Object{{"name", "read_file"}, {"arguments", json::Object{}}}),
  };
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  const auto& tools = (*run)["tools"];
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0]["name"], "mcp__ev__echo");
  for (const auto& tool : tools)
    EXPECT_TRUE(tool["name"].get<std::string>().starts_with("mcp__ev__"));
  const auto& results = (*run)["results"];
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(json::to_string(results[0]), R"({"isError":false,"text":"Echo: hi"})");
  EXPECT_EQ(results[1]["isError"], true);
  EXPECT_EQ(json::to_string(results[2]), R"({"error":"mcp not found: server 'bad'"})");
  EXPECT_EQ(json::to_string(results[3]), R"({"error":"mcp not found: server 'ws'"})");
  EXPECT_EQ(json::to_string(results[4]), R"({"error":"not an MCP tool: read_file"})");
  d.close();
}

// Whether a live process (zombies left out) has `marker` in its environment.
bool any_marked(const std::string& marker) {
  for (pid_t pid : process::numbered_entries()) {
    const char state = proc_state(pid);
    if (state != 0 && state != 'Z' && proc_text(pid, "environ").find(marker) != std::string::npos)
      return true;
  }
  return false;
}

TEST(McpCommands, ServerLeftByALauncherThatExitedEndsWithTheRun) {
  ASSERT_TRUE(fs::exists(everything())) << "scripts/deps.sh installs third_party";
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  // The launcher starts the server (on its own pipes) and a helper, then exits at once.
  write_file(t / "home/.config/tarn/mcp.json",
             R"({"mcpServers":{"ev":{"command":"sh","args":["-c","exec 3<&0; sleep 600 & node )" +
                 everything().string() +
                 R"( stdio <&3 3<&- & exit 0"],"env":{"TARN_MCP_MARKER":"launched-)" +
                 std::to_string(::getpid()) + R"("}}}})");
  const std::string marker = "TARN_MCP_MARKER=launched-" + std::to_string(::getpid());
  Driver d(std::move(o));
  const Value calls = json::Array{Value(
      json::Object{{"name", "mcp__ev__echo"}, {"arguments", json::Object{{"message", "hi"}}}})};
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(json::to_string((*run)["results"][0]), R"({"isError":false,"text":"Echo: hi"})");
  // The run dropped its servers before it answered; their group goes with them.
  for (int i = 0; i < 1200 && any_marked(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(any_marked(marker));
  EXPECT_EQ(d.close(), 0);
}

TEST(McpCommands, DriverHooksAreNotCommands) {
  Driver d;
  // Without the hook the name would be dispatched; with it the driver answers. A web view never
  // has it: the hook is wired only for the headless back end.
  auto r = d.call("driver.nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command driver.nothing not found");
}

} // namespace
} // namespace tarn::test
