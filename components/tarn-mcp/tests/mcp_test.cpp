// MCP configuration, trust, records, the client against a scripted peer and the registry against
// the real "everything" server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/mcp/config.hpp"
#include "tarn/mcp/registry.hpp"
#include "tarn/mcp/trust.hpp"

namespace tarn::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory for one test. The destructor removes it with its contents, also when a failed
// ASSERT leaves the test early.
class Temp {
public:
  Temp() {
    std::string t = (fs::temp_directory_path() / "tarn-mcp-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so it needs writable data.
    path_ = ::mkdtemp(t.data());
  }
  ~Temp() { fs::remove_all(path_); }
  fs::path operator/(const std::string& r) const { return path_ / r; }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Replaces a file already there and creates missing parent directories. The stream is a temporary,
// closed at the end of the statement, so the text is on disk before the code under test reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Joins the names in map order, so a comparison checks the sorting too: "A" comes before "b"
// because capitals sort first.
std::string names(const ServerMap& m) {
  std::string out;
  for (const auto& [name, spec] : m)
    out += (out.empty() ? "" : ",") + name;
  return out;
}

// Each file text is paired with the server names that survive loading and filtering. Repeated keys
// are treated in two ways: in a map, such as the servers, the last one wins, while a repeated
// record field, such as "command", empties the whole file. A record may also be written as an
// array of its fields in order.
TEST(McpConfig, FileRules) {
  Temp t;
  struct Case {
    std::string file;
    std::string servers; // names, or "" for none
  } cases[] = {
      {R"({"mcpServers":{"b":{"command":"x"},"A":{"command":"y","args":["1"],"env":{"K":"v"}}}})",
       "A,b"},
      {R"({"mcpServers":{"a":{"command":"x"},"a":{"command":"y","disabled":false}}})", "a"},
      {R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y","disabled":"true"}}})", ""},
      {R"({"mcpServers":{"a":{"command":"x"},"b":{"args":[]}}})", ""},
      {R"({"mcpServers":{"a":{"command":"x","command":"y"}}})", ""},
      {R"({"mcpServers":{},"mcpServers":{}})", ""},
      {R"({"other":1})", ""},
      {R"({"mcpServers":null})", ""},
      {R"({"mcpServers":{"a":{"command":"x","env":{"K":1}}}})", ""},
      {R"({"mcpServers":{"a":{"command":null}}})", ""},
      {R"([{"a":["x",["1"],{},false]}])", "a"},
      {R"({"mcpServers":{"a":[]}})", ""},
      {R"([])", ""},
      {R"({"mcpServers":{"a":["x",[],{},false,1]}})", ""},
      {"\xEF\xBB\xBF{\"mcpServers\":{\"a\":{\"command\":\"x\"}}}", ""},
      {R"({"mcpServers":{"a":{"command":"x"}},})", ""},
      {R"({"mcpServers":{"a":{"command":"x"}}} x)", ""},
      {R"({"mcpServers":{"a_b":{"command":"x"},"a__b":{"command":"x"},"d":{"command":"x","disabled":true}}})",
       "a_b"},
  };
  // Every case overwrites the same file. No user directory is given, so the user map has to stay
  // empty.
  for (const auto& c : cases) {
    write(t / "ws/mcp.json", c.file);
    auto [user, workspace] = collect_server_specs(t / "ws", std::nullopt);
    EXPECT_EQ(names(workspace), c.servers) << c.file;
    EXPECT_TRUE(user.empty());
  }
  // Environment variables form a map as well, so the second "K" replaces the first.
  write(t / "ws/mcp.json", R"({"mcpServers":{"a":{"command":"x","env":{"K":"1","K":"2"}}}})");
  EXPECT_EQ(load_config_file(t / "ws/mcp.json").at("a").env.at("K"), "2");
}

// The second file turns "off" off and replaces "s" as a whole, which is why the "1" among its
// arguments is gone. The user's own "off" stays, because the two scopes are merged and filtered
// separately.
TEST(McpConfig, FilesMergeWholeSpecsBeforeFiltering) {
  Temp t;
  write(t / "ws/mcp.json",
        R"({"mcpServers":{"s":{"command":"a","args":["1"]},"off":{"command":"c"}}})");
  write(t / "ws/.tarn/mcp.json",
        R"({"mcpServers":{"s":{"command":"b"},"off":{"command":"c","disabled":true}}})");
  write(t / "user/mcp.json", R"({"mcpServers":{"off":{"command":"u"}}})");
  auto [user, workspace] = collect_server_specs(t / "ws", t / "user");
  EXPECT_EQ(names(workspace), "s");
  EXPECT_EQ(workspace.at("s").command, "b");
  EXPECT_TRUE(workspace.at("s").args.empty());
  EXPECT_EQ(names(user), "off");
}

TEST(McpTrust, FingerprintCoversWhatRunsAndNothingElse) {
  ServerMap a{{"a", {"b", {}, {}, false}}};
  // SHA-256 of "a", field mark, "b", field mark, entry mark.
  EXPECT_EQ(specs_fingerprint(a),
            "1be2cf4d1d91bf8ec8666c109bbc5a5571f6844b73384f8fc93985351a216187");
  const auto base = specs_fingerprint(a);
  auto with_arg = a;
  // One empty argument is not the same as none: it still adds an argument mark to the stream.
  with_arg["a"].args = {""};
  auto with_env = a;
  with_env["a"].env = {{"K", ""}};
  auto renamed = ServerMap{{"c", {"b", {}, {}, false}}};
  auto swapped = ServerMap{{"a", {"b", {"1", "2"}, {}, false}}};
  auto swapped2 = ServerMap{{"a", {"b", {"2", "1"}, {}, false}}};
  // An added argument, an added variable and a changed server name must each move the fingerprint.
  for (const auto* m : {&with_arg, &with_env, &renamed})
    EXPECT_NE(specs_fingerprint(*m), base);
  // Arguments are hashed in the order given, so swapping two of them counts as a change.
  EXPECT_NE(specs_fingerprint(swapped), specs_fingerprint(swapped2));
  // An argument boundary cannot be moved without changing the stream.
  auto joined = ServerMap{{"a", {"b", {"12"}, {}, false}}};
  auto split = ServerMap{{"a", {"b", {"1", "2"}, {}, false}}};
  EXPECT_NE(specs_fingerprint(joined), specs_fingerprint(split));
  // Formatting of the file does not matter: only the map does.
  Temp t;
  write(t / "x/mcp.json", R"({"mcpServers":{"a":{"command":"b"}}})");
  // Spacing and the array form decode to the same spec, and "z__z" is filtered out before the
  // hashing, so both directories give the same map.
  write(t / "y/.tarn/mcp.json",
        "{\n  \"mcpServers\" : { \"a\" : [ \"b\" ] , \"z__z\":{\"command\":\"q\"} }\n}");
  EXPECT_EQ(specs_fingerprint(collect_server_specs(t / "x", std::nullopt).second),
            specs_fingerprint(collect_server_specs(t / "y", std::nullopt).second));
}

// Control characters are ordinary text in a JSON string; a map that spells one field's end
// inside another field must not give the stream of a different map.
TEST(McpTrust, FingerprintCannotBeForgedWithControlCharacters) {
  struct Pair {
    ServerMap one, other;
  };
  // In each pair one map hides a control character where the other has a field boundary. If 0x1F
  // ended a field, both maps of the first pair would give s, 0x1F, /ws/e, 0x1F, node and so the
  // same fingerprint.
  const std::vector<Pair> pairs = {
      {{{"s\x1f/ws/e", {"node", {}, {}, false}}}, {{"s", {"/ws/e\x1fnode", {}, {}, false}}}},
      {{{"s",
         {"node",
          {"a\x1e"
           "b"},
          {},
          false}}},
       {{"s", {"node", {"a", "b"}, {}, false}}}},
      {{{"s", {"node", {}, {{"K\x1dV", "x"}}, false}}},
       {{"s", {"node", {}, {{"K", "V\x1dx"}}, false}}}},
      {{{"s",
         {"node",
          {},
          {{"A", "x\x1c"
                 "B\x1dy"}},
          false}}},
       {{"s", {"node", {}, {{"A", "x"}, {"B", "y"}}, false}}}},
  };
  for (const auto& [one, other] : pairs)
    EXPECT_NE(specs_fingerprint(one), specs_fingerprint(other));
}

// Follows one trust file from missing through written to damaged. A missing file is not an error;
// it just trusts nothing.
TEST(McpTrust, TrustFileLayoutAndSoftReading) {
  Temp t;
  const fs::path file = t / "data/tarn/mcp-trust.json";
  EXPECT_FALSE(is_trusted(file, "/w", "f"));
  set_trust(file, "/w", "f1");
  set_trust(file, "/a\"\\\x01", "f0");
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The key added second comes first, since "/a" sorts before "/w". The quote, the backslash and
  // the byte 1 in it must all be escaped.
  EXPECT_EQ(text, "{\n  \"/a\\\"\\\\\\u0001\": \"f0\",\n  \"/w\": \"f1\"\n}");
  EXPECT_TRUE(is_trusted(file, "/w", "f1"));
  // Roots are compared as text, so a trailing slash or another letter case makes a different root.
  EXPECT_FALSE(is_trusted(file, "/w/", "f1"));
  EXPECT_FALSE(is_trusted(file, "/W", "f1"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Valid JSON but not an object, so it reads as an empty map.
  write(file, R"(["x"])");
  EXPECT_FALSE(is_trusted(file, "/w", "f1"));
  // Storing into a file of the wrong shape starts from that empty map, which leaves "/n" as its
  // only entry.
  set_trust(file, "/n", "fn");
  EXPECT_EQ(load_trust_map(file).size(), 1u);
  write(file, R"({"/w":"a","/w":"b"})");
  EXPECT_TRUE(is_trusted(file, "/w", "b"));
  // One value that is not a string empties the whole map.
  write(file, R"({"/w":1})");
  EXPECT_TRUE(load_trust_map(file).empty());
  EXPECT_EQ(trust_file_text({}), "{\n}");
}

TEST(McpRegistryNames, SplitToolNameAgainstTheServerNames) {
  // The empty name and the pair "s" and "s_" are there to make several servers fit one tool name.
  const std::vector<std::string> servers = {"", "db", "files", "s", "s_", "x_"};
  struct Case {
    const char* name;
    const char* server; // nullptr: none
    const char* tool;
  } cases[] = {
      {"mcp__files__read_file", "files", "read_file"},
      {"mcp__db__list__all", "db", "list__all"},
      {"mcp__s___t", "s_", "t"}, // the longest name wins
      {"mcp__s__t", "s", "t"},
      {"mcp__s____t", "s_", "_t"}, // "s_" then "__" then "_t"
      {"mcp__s___", "s", "_"},     // "s_" would leave no tool
      {"mcp__x___y", "x_", "y"},
      {"mcp____x", "", "x"}, // the server named ""
      {"mcp____", nullptr, nullptr},
      {"mcp__gone__x", "gone", "x"}, // not configured: cut at the first "__"
      {"mcp__gone__x__y", "gone", "x__y"},
      {"mcp__files__", nullptr, nullptr},
      {"mcp__files", nullptr, nullptr},
      {"mcp_x__y", nullptr, nullptr},
      {"files__x", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto split = split_tool_name(c.name, servers);
    // A null server means that the name must not split at all.
    if (!c.server) {
      EXPECT_FALSE(split) << c.name;
      continue;
    }
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->first, c.server) << c.name;
    EXPECT_EQ(split->second, c.tool) << c.name;
  }
  // Without a server named "", "mcp____x" names none.
  EXPECT_FALSE(split_tool_name("mcp____x", {"files"}));
}

fs::path peer() {
  return (fs::path(TARN_TEST_DATA_DIR) / "peer.py").lexically_normal();
}

// Debian's interpreter when there is one: version-manager shims start slowly under load.
std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The mode is handed to the script as its only argument and selects how it behaves.
ServerSpec peer_spec(const std::string& mode) {
  return {python(), {peer().string(), mode}, {}, false};
}

// Keeps the process handle next to its client, because dropping the handle kills the server.
// Members are destroyed in reverse order, so the client closes its pipe ends first and the kill
// follows.
struct Peer {
  ServerProcess process;
  McpClient client;
};

// EXPECT is used here because the ASSERT macros only work in functions that return void.
Peer start(const std::string& mode, std::chrono::milliseconds timeout = 30s) {
  auto s = McpClient::spawn(peer_spec(mode), timeout);
  EXPECT_TRUE(s) << s.error().message();
  return {std::move(s->first), std::move(s->second)};
}

// Folds the three outcomes into one string, so a test can compare everything at once: an error
// message, the text, or the text with a mark for a tool that failed.
std::string call(McpClient& c, const std::string& tool) {
  auto r = c.call_tool(tool, json::Object{});
  if (!r)
    return "error: " + r.error().message();
  return r->text() + (r->is_error ? " [isError]" : "");
}

// One client goes through all these calls in turn, so each also shows that the one before left the
// stream usable.
TEST(McpClient, SkipsWhatIsNotTheAnswer) {
  // No call here waits for the limit, and the 70 MiB line can take a loaded machine a while.
  auto p = start("ok", 120s);
  ASSERT_TRUE(p.client.initialize());
  ASSERT_EQ(p.client.server_info()->name, "peer");
  auto tools = p.client.list_tools();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  // The first tool comes without a schema, which stays null and does not fail the list.
  EXPECT_TRUE((*tools)[0].input_schema.is_null());
  EXPECT_EQ(*(*tools)[1].description, "two");
  EXPECT_EQ(call(p.client, "noise"), "ok");
  // The error counts even though the response holds a result too.
  EXPECT_EQ(call(p.client, "both"), "error: mcp rpc error 7: bad");
  // An error of null is the same as no error, so the result is used.
  EXPECT_EQ(call(p.client, "null-error"), " [isError]");
  // A null result passes request as a value and fails only when it is decoded.
  EXPECT_EQ(call(p.client, "null"),
            "error: mcp protocol: invalid type: null, expected struct CallToolResult");
  EXPECT_EQ(call(p.client, "content"), "a\n[image]\n\nb");
  // Over 64 MiB: the waiting request fails, the line is dropped, the client goes on.
  EXPECT_EQ(call(p.client, "huge"), "error: mcp transport: line exceeds 67108864 bytes");
  EXPECT_EQ(call(p.client, "plain"), "plain"); // the late answer to "huge" is skipped
  EXPECT_EQ(call(p.client, "exit"), "error: mcp transport: server closed the stream");
  // After the exit a call can fail in the write or in the read, so only the prefix shared by both
  // is compared.
  EXPECT_TRUE(call(p.client, "again").starts_with("error: mcp transport: "));
}

// Whether a live process (zombies left out) has `name` as its argv[0].
bool running(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(e.path() / "cmdline"), stat(e.path() / "stat");
    std::string argv0, st;
    // Arguments in cmdline are separated by zero bytes, so reading up to the first one gives
    // argv[0].
    std::getline(cmdline, argv0, '\0');
    std::getline(stat, st);
    // The process name in stat stands in parentheses and may hold a ')' itself, so the last one is
    // taken. The state letter follows after one space, hence close + 2. A process that vanishes
    // during the scan leaves the line empty and is passed over.
    const auto close = st.rfind(')');
    if (argv0 == name && close != std::string::npos && st[close + 2] != 'Z')
      return true;
  }
  return false;
}

// The server's end is its process's exit: a call it leaves unanswered fails at once, also while
// a child it started holds both pipes, and so does a later write that finds no room.
TEST(McpClient, ServerThatEndedFailsWhileItsChildHoldsThePipes) {
  // The process id keeps test runs side by side from finding each other's child.
  const std::string child = "tarn-mcp-child-" + std::to_string(::getpid());
  {
    auto p = start("ok");
    ASSERT_TRUE(p.client.initialize());
    auto left = p.client.call_tool("leave", json::Object{{"child", child}});
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message(), "mcp transport: server closed the stream");
    // The child must still be alive here, or the checks below would only show an ordinary closed
    // pipe.
    ASSERT_TRUE(running(child));
    // This short line still fits into the pipe, so the write succeeds and it is the read that
    // reports the end.
    EXPECT_EQ(call(p.client, "again"), "error: mcp transport: server closed the stream");
    // Far more than the pipe holds, and nobody reads it.
    auto big = p.client.call_tool("echo", json::Object{{"text", std::string(1 << 20, 'x')}});
    ASSERT_FALSE(big);
    // The write of 1048576 characters fills the pipe and then stops on the server's end, not on
    // the 30 second limit.
    EXPECT_EQ(big.error().message(), "mcp transport: Broken pipe (os error 32)");
  }
  // Dropping the server's handle ends its group, the child with it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The processes go away some time after the kill, so the test polls for up to 60 seconds and
  // stops as soon as the child is gone.
  while (running(child) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(running(child));
}

// Covers four ways to fail: an answer lacking a required field, an answer without a result, no
// answer at all, and a program that does not exist. The last fails in spawn, before there is a
// client.
TEST(McpClient, HandshakeFailures) {
  auto nv = start("no-version");
  EXPECT_EQ(nv.client.initialize().error().message(), "mcp protocol: missing field `version`");
  auto nr = start("no-result");
  EXPECT_EQ(nr.client.initialize().error().message(),
            "mcp protocol: invalid type: null, expected struct InitializeResult");
  // A short limit keeps the wait for the missing answer brief.
  auto silent = start("silent", 200ms);
  EXPECT_EQ(silent.client.initialize().error().message(), "mcp timeout: waiting for initialize");
  auto missing = McpClient::spawn({"tarn-no-such-server", {}, {}, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "mcp transport: spawn 'tarn-no-such-server': No such file or directory (os error 2)");
}

TEST(McpClient, ALineDeadlineIsPerLine) {
  auto p = start("ok", 10s);
  ASSERT_TRUE(p.client.initialize());
  EXPECT_EQ(call(p.client, "slow"), ""); // one second of silence is within the line deadline
}

// Runs with the default limit, so it takes as long as that limit. Only a lower bound is checked,
// one second under the thirty, so a slow machine cannot fail it.
TEST(McpClient, RealThirtySecondDeadline) {
  auto p = start("silent", kLineTimeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.client.initialize().error().message(), "mcp timeout: waiting for initialize");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);
}

fs::path everything() {
  return (fs::path(TARN_TEST_DATA_DIR) / "../../../../third_party/node_modules/"
                                         "@modelcontextprotocol/server-everything/dist/index.js")
      .lexically_normal();
}

TEST(McpRegistry, StartsWhatItCanInNameOrder) {
  ASSERT_TRUE(fs::exists(everything())) << everything() << " (scripts/deps.sh installs it)";
  // Two servers fail at different steps, "b" when it is spawned and "c" when its tools are listed.
  // Neither may keep "a" and "ev" from starting. The list is out of order on purpose; the map
  // sorts it.
  ServerMap specs{
      {"b", {"tarn-no-such-server", {}, {}, false}},
      {"c", peer_spec("list-error")},
      {"ev", {"node", {everything().string(), "stdio"}, {}, false}},
      {"a", peer_spec("ok")},
  };
  // Skipped servers are reported on stderr only, so it is captured around the start.
  testing::internal::CaptureStderr();
  auto registry = McpRegistry::start(specs, 20s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tarn-mcp] server 'b' skipped: mcp transport: spawn 'tarn-no-such-server': "
                     "No such file or directory (os error 2)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[tarn-mcp] server 'c' skipped: mcp rpc error -32601: no tools\n"),
            std::string::npos)
      << err;
  const auto schemas = registry.tool_schemas();
  // A lower bound, as the number of tools "ev" offers is not this test's concern.
  ASSERT_GE(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].name, "mcp__a__t1");
  // The tool has no description, and the schema shows an empty string for it.
  EXPECT_EQ(schemas[0].description, "");
  EXPECT_EQ(schemas[1].name, "mcp__a__t2");
  EXPECT_EQ(schemas[2].name, "mcp__ev__echo");
  auto echo = registry.call_tool("ev", "echo", json::Object{{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text(), "Echo: hi");
  EXPECT_FALSE(echo->is_error);
  // A tool unknown to a running server is that server's answer, so the call succeeds with is_error
  // set. An unknown server, below, is an error of the registry itself.
  auto unknown = registry.call_tool("ev", "no-such-tool", json::Object{});
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(registry.call_tool("gone", "x", json::Object{}).error().message(),
            "mcp not found: server 'gone'");
}

} // namespace
} // namespace tarn::mcp

namespace tarn::mcp {
namespace {

fs::path modules() {
  return (fs::path(TARN_TEST_DATA_DIR) / "../../../../third_party/node_modules").lexically_normal();
}

// Runs the same calls through the Node script and returns what it prints. The calls stand between
// single quotes on the command line, so their JSON must not contain one.
std::string run_sdk(const fs::path& server, const std::string& calls,
                    const std::vector<std::string>& server_args) {
  std::string cmd = "node " + (fs::path(TARN_TEST_DATA_DIR) / "sdk_peer.mjs").string() + " " +
                    modules().string() + " " + server.string() + " '" + calls + "'";
  for (const auto& a : server_args)
    cmd += " " + a;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ::pclose(p);
  return out;
}

// Writes its JSON in the layout the script prints, tools first and then results, because the two
// strings are compared character by character.
std::string run_ours(const fs::path& server, const std::string& calls,
                     const std::vector<std::string>& server_args) {
  ServerSpec spec{"node", {server.string()}, {}, false};
  spec.args.insert(spec.args.end(), server_args.begin(), server_args.end());
  auto registry = McpRegistry::start({{"s", spec}}, 20s);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tools").begin_array();
  // The server is registered as "s", so the first 8 characters, "mcp__s__", are cut off to get
  // back the server's own tool name.
  for (const auto& t : registry.tool_schemas())
    w.string(t.name.substr(std::string("mcp__s__").size()));
  w.end_array();
  w.key("results").begin_array();
  const json::Value parsed = *json::parse(calls);
  for (const auto& c : parsed) {
    auto r = registry.call_tool("s", c["name"].get<std::string>(), c["arguments"]);
    w.begin_object();
    // A call that fails outright puts its message in the text and leaves isError false.
    w.key("text").string(r ? r->text() : r.error().message());
    w.key("isError").boolean(r && r->is_error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Gives two real servers the same calls through both clients and expects equal output, so no
// answers have to be spelled out here.
TEST(McpDifferential, SameToolsAndResultsAsTheSdkClient) {
  const fs::path mcp = modules() / "@modelcontextprotocol";
  ASSERT_TRUE(fs::exists(mcp / "sdk")) << "scripts/deps.sh installs third_party";
  Temp t;
  write(t / "a.txt", "alpha\n");
  write(t / "sub/b.txt", "beta");
  // The calls include accented and quoted text, an unknown tool, and a file outside the directory
  // the file server was given, so failures are compared as well as successes.
  struct Case {
    fs::path server;
    std::vector<std::string> args;
    std::string calls;
  } cases[] = {
      {mcp / "server-everything/dist/index.js",
       {"stdio"},
       R"([{"name":"echo","arguments":{"message":"hé \"q\""}},{"name":"get-sum","arguments":{"a":1,"b":2}},)"
       R"({"name":"no-such-tool","arguments":{}}])"},
      {mcp / "server-filesystem/dist/index.js",
       {t.path().string()},
       R"([{"name":"list_directory","arguments":{"path":")" + t.path().string() +
           R"("}},)"
           R"({"name":"read_text_file","arguments":{"path":")" +
           (t / "a.txt").string() +
           R"("}},)"
           R"({"name":"read_text_file","arguments":{"path":"/etc/hostname"}}])"},
  };
  for (const auto& c : cases) {
    const std::string sdk = run_sdk(c.server, c.calls, c.args);
    // Empty output means the script did not run, which is reported here and not as a difference
    // between the clients.
    ASSERT_FALSE(sdk.empty()) << c.server;
    EXPECT_EQ(run_ours(c.server, c.calls, c.args), sdk) << c.server;
  }
}

} // namespace
} // namespace tarn::mcp
