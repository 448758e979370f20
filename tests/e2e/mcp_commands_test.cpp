// MCP through the headless driver: the trust commands and the file they write, and the driver's
// run hook with the real "everything" server, a missing server, untrusted workspace servers, a
// launcher that exits at once leaving the server and a helper in its process group, and scripted
// peers: servers whose names end in "_" or are empty, a server that ends during a call while its
// child holds its output, one that writes while a large call is written to it, and a lone
// surrogate escape in an answer.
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
      Value(json::Object{{"name", "mcp__ev__echo"},
                         {"arguments", json::Object{{"message", std::string(300'000, 'x')}}}}),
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
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(json::to_string(results[0]), R"({"isError":false,"text":"Echo: hi"})");
  EXPECT_EQ(results[1]["isError"], true);
  EXPECT_EQ(json::to_string(results[2]), R"({"error":"mcp not found: server 'bad'"})");
  EXPECT_EQ(json::to_string(results[3]), R"({"error":"mcp not found: server 'ws'"})");
  EXPECT_EQ(json::to_string(results[4]), R"({"error":"not an MCP tool: read_file"})");
  EXPECT_EQ(results[5]["text"], "Echo: " + std::string(300'000, 'x'));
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

// A launcher that starts the server (on its own pipes) and a helper, then exits; the server runs
// only once the launcher has gone. The launcher is the server's process: its end closes the stream
// whatever it left running, and what it left ends with the run.
TEST(McpCommands, ServerLeftByALauncherThatExitedEndsWithTheRun) {
  ASSERT_TRUE(fs::exists(everything())) << "scripts/deps.sh installs third_party";
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  const std::string launcher = "import os, subprocess, sys\n"
                               "subprocess.Popen(['sleep', '600'])\n"
                               "r, w = os.pipe()\n"
                               "if os.fork() == 0:\n"
                               "    os.close(w)\n"
                               "    os.read(r, 1)  # the launcher's end\n"
                               "    os.execvp('node', ['node', sys.argv[1], 'stdio'])\n"
                               "os._exit(0)\n";
  write_file(t / "launcher.py", launcher);
  write_file(t / "home/.config/tarn/mcp.json",
             R"({"mcpServers":{"ev":{"command":"/usr/bin/python3","args":[")" +
                 (t / "launcher.py").string() + R"(",")" + everything().string() +
                 R"("],"env":{"TARN_MCP_MARKER":"launched-)" + std::to_string(::getpid()) +
                 R"("}}}})");
  const std::string marker = "TARN_MCP_MARKER=launched-" + std::to_string(::getpid());
  Driver d(std::move(o));
  const Value calls = json::Array{Value(
      json::Object{{"name", "mcp__ev__echo"}, {"arguments", json::Object{{"message", "hi"}}}})};
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(json::to_string((*run)["results"][0]), R"({"error":"mcp not found: server 'ev'"})");
  EXPECT_NE(d.stderr_text().find(
                "[tarn-mcp] server 'ev' skipped: mcp transport: server closed the stream\n"),
            std::string::npos)
      << d.stderr_text();
  // The run dropped its servers before it answered; their group goes with them.
  EXPECT_TRUE(eventually([&] { return !any_marked(marker); }));
  EXPECT_EQ(d.close(), 0);
}

fs::path peer() {
  return fs::path(TARN_SOURCE_DIR) / "components/tarn-mcp/tests/data/peer.py";
}

// A user mcp.json of scripted peers: name -> (mode, PEER_NAME).
void write_peers(const fs::path& home,
                 const std::vector<std::pair<std::string, std::string>>& servers) {
  json::Object map;
  for (const auto& [name, mode] : servers)
    map[name] = json::Object{
        {"command", "/usr/bin/python3"},
        {"args", json::Array{peer().string(), mode}},
        {"env", json::Object{{"PEER_NAME", "@" + name},
                             {"TARN_MCP_MARKER", "peer-" + std::to_string(::getpid())}}}};
  write_file(home / ".config/tarn/mcp.json",
             json::to_string(Value(json::Object{{"mcpServers", std::move(map)}})));
}

Value call_of(const std::string& name, Value arguments = json::Object{}) {
  return Value(json::Object{{"name", name}, {"arguments", std::move(arguments)}});
}

std::vector<std::string> result_texts(const Value& run) {
  std::vector<std::string> out;
  for (const auto& r : run["results"])
    out.push_back(r.contains("error") ? "error: " + r["error"].get<std::string>()
                                      : r["text"].get<std::string>());
  return out;
}

// Each server keeps its tools whatever its name: "s" and "s_" both, and a server named "".
TEST(McpCommands, ToolNamesSplitAgainstTheServerNames) {
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  write_peers(t / "home", {{"s", "ok"}, {"s_", "ok"}, {"", "ok"}});
  Driver d(std::move(o));
  const Value calls = json::Array{call_of("mcp__s___t1"), call_of("mcp__s__t1"),
                                  call_of("mcp____t1"), call_of("mcp__gone__t1")};
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  std::vector<std::string> tools;
  for (const auto& tool : (*run)["tools"])
    tools.push_back(tool["name"].get<std::string>());
  EXPECT_EQ(tools, (std::vector<std::string>{"mcp____t1", "mcp____t2", "mcp__s__t1", "mcp__s__t2",
                                             "mcp__s___t1", "mcp__s___t2"}));
  EXPECT_EQ(result_texts(*run), (std::vector<std::string>{"t1@s_", "t1@s", "t1@",
                                                          "error: mcp not found: server 'gone'"}));
}

// A server that ends during a call while a child it started holds its output (silent, or writing
// a line every 2 s) closes the stream at once; what it wrote before it ended is still read.
TEST(McpCommands, ServerThatEndsDuringACallClosesTheStream) {
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  write_peers(t / "home", {{"quiet", "ok"}, {"chatty", "ok"}, {"last", "ok"}});
  const std::string marker = "TARN_MCP_MARKER=peer-" + std::to_string(::getpid());
  Driver d(std::move(o));
  const Value calls = json::Array{
      call_of("mcp__quiet__leave", json::Object{{"child", "tarn-mcp-quiet-child"}}),
      call_of("mcp__quiet__again"),
      call_of("mcp__chatty__leave-chatty"),
      call_of("mcp__last__answer-and-leave"),
      call_of("mcp__last__again"),
  };
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  const std::string closed = "error: mcp transport: server closed the stream";
  EXPECT_EQ(result_texts(*run),
            (std::vector<std::string>{closed, closed, closed, "last words", closed}));
  EXPECT_TRUE(eventually([&] { return !any_marked(marker); }));
}

// A server that writes 400 KiB of notifications after its tool list before it reads on, then a
// call of 300 KB: the call's write reads (and drops) the notifications meanwhile, so neither side
// waits for the other, and the calls after it answer too.
TEST(McpCommands, LargeCallToAServerThatWritesBeforeItReads) {
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  write_peers(t / "home", {{"p", "chatty"}});
  Driver d(std::move(o));
  const Value calls =
      json::Array{call_of("mcp__p__size", json::Object{{"text", std::string(300'000, 'x')}}),
                  call_of("mcp__p__next")};
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()}, {"calls", calls}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(result_texts(*run), (std::vector<std::string>{"300000", "next@p"}));
}

// A lone surrogate escape in an answer (valid JSON text that Python and JSON.stringify write)
// reads as U+FFFD; the answer arrives.
TEST(McpCommands, LoneSurrogateInAnAnswerReadsAsReplacement) {
  TempDir t;
  DriverOptions o;
  o.home = t / "home";
  write_peers(t / "home", {{"p", "ok"}});
  Driver d(std::move(o));
  auto run = d.call("driver.mcp_run",
                    Value(json::Object{{"root", (t / "ws").string()},
                                       {"calls", json::Array{call_of("mcp__p__surrogate")}}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(json::to_string((*run)["results"][0]), "{\"isError\":false,\"text\":\"a\xEF\xBF\xBD"
                                                   "b\"}");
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
