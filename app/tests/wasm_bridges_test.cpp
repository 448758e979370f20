// The language-server and TypeScript-server bridges against real servers (clangd, tsserver) and a
// small Python server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

// A header sees only the macros defined before it is included, so each path macro stands ahead of
// the helper header that follows it.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#define TARN_HTTP_SERVER_SCRIPT TARN_SOURCE_DIR "/tests/support/http_server.py"
#include "../../tests/support/test_http_server.hpp"
#include "commands/extension_wasm.hpp"
#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/workspace/archive/gzip.hpp"
#include "wit/lsp_bridge.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using wit::WasmHostState;

// Owns one fresh directory and deletes it with its contents at the end of its scope. The tests
// declare it before the host state or runtime, so those are destroyed first, while their files
// still exist.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp puts the final name into its argument.
    char tmpl[] = "/tmp/tarn-bridges-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string str(const std::string& rel) const { return (path / rel).string(); }
};

// Folds success and failure into one string, so that a single comparison checks both the outcome
// and its text: a refused request reads "err:lsp: missing server", an answered one starts with
// "ok:".
std::string text_of(const std::expected<std::string, std::string>& r) {
  return r ? "ok:" + *r : "err:" + r.error();
}

// Reads one JSON value per line and skips lines that do not parse, so a size check on the result
// counts the parsed messages. A file that cannot be opened gives an empty list.
std::vector<json::Value> read_log(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line))
      out.push_back(*v);
  return out;
}

// Captures the bridge's log lines.
struct LogCapture {
  // Guards lines between the sink and has(), so that a record logged on another thread cannot move
  // the vector during a search.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mu);
      lines.emplace_back(r.message);
    });
  }
  // The sink holds this. The destructor body runs before the members are destroyed, so no record
  // can reach a dead vector through a later log call.
  ~LogCapture() { log::set_sink({}); }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Puts a "fakels" program on PATH that runs the Python server.
class LspBridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir.str("bin"));
    fs::create_directories(dir.str("ws"));
    const std::string script =
        std::string(TARN_SOURCE_DIR) + "/app/tests/data/fake_language_server.py";
    // exec replaces the shell, so the process the bridge started becomes the Python server itself.
    // "$@" hands on the mode and the log path unchanged. The temporary stream closes at the end of
    // the statement, before the file is made executable.
    std::ofstream(dir.str("bin/fakels"))
        << "#!/bin/sh\nexec /usr/bin/python3 " << script << " \"$@\"\n";
    fs::permissions(dir.str("bin/fakels"), fs::perms::owner_all);
    // Copied before the next line changes PATH, since TearDown puts this value back.
    old_path = std::getenv("PATH");
    ::setenv("PATH", (dir.str("bin") + ":" + old_path).c_str(), 1);
    state.workspace_folders = {dir.str("ws")};
    log_path = dir.str("server.log");
  }
  void TearDown() override {
    state.lsp_sessions.clear(); // stops the servers
    ::setenv("PATH", old_path.c_str(), 1);
    // The timing settings outlive a single test. Resetting them keeps a shortened limit out of the
    // next test, and drops a clock that refers to a local variable of the test that set it.
    wit::bridge_timing() = {};
  }
  // Builds the JSON argument by joining text. The fake server gets the mode and the log path as
  // its two arguments. rest is placed right after the method, so it must be empty or start with a
  // comma, and the closing brace of the whole object is added here. A different server name gets a
  // session and a failure count of its own.
  std::string request(const std::string& mode, const std::string& method,
                      const std::string& rest = "", const std::string& server = "demo") {
    return text_of(state.execute_command(
        "__tarn.lsp", R"({"server":")" + server + R"(","cmd":"fakels","args":[")" + mode +
                          R"(",")" + log_path + R"("],"method":")" + method + "\"" + rest + "}"));
  }

  TempDir dir;
  std::string old_path, log_path;
  WasmHostState state;
};

// The handshake takes id 1, so the four requests carry ids 2 to 5. With two handshake messages,
// one didOpen for each of the two documents and four requests, the server's log holds 2 + 2 + 4 =
// 8 messages.
TEST_F(LspBridgeTest, HandshakeForwardingAndAnnouncements) {
  const std::string ws = dir.str("ws");
  std::ofstream(ws + "/a.c") << "int a;\n";
  // This document is never written to disk, so its text in the log can only come from the synced
  // copy. The \x01 in it must be escaped in JSON and read back as the same character.
  state.documents["file://" + ws + "/b.py"] = {"x = \"\x01\"\n\ty", "python"};
  const std::string td_a = R"(,"params":{"textDocument":{"uri":"file://)" + ws + R"(/a.c"}}})";
  // td_a ends in three closing braces but opens only two. The last one is cut off because
  // request() closes the outer object itself.
  auto first = request("echo", "textDocument/hover", td_a.substr(0, td_a.size() - 1));
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  auto reply = json::parse(first.substr(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_EQ((*reply)["result"]["method"], "textDocument/hover");
  EXPECT_EQ(request("echo", "textDocument/hover", td_a.substr(0, td_a.size() - 1)).substr(0, 3),
            "ok:");
  // The whole text is compared, including the spaces after the colons, so the server's answer has
  // to come back as it was written. A request without params is sent with an empty object.
  EXPECT_EQ(
      request("echo", "shutdownless"),
      R"(ok:{"jsonrpc": "2.0", "id": 4, "result": {"method": "shutdownless", "params": {}}})");
  EXPECT_EQ(request("echo", "textDocument/hover",
                    R"(,"params":{"textDocument":{"uri":"file://)" + ws + R"(/b.py"}})")
                .substr(0, 3),
            "ok:");

  auto log = read_log(log_path);
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0]["method"], "initialize");
  EXPECT_EQ(log[0]["id"], 1);
  EXPECT_EQ(log[0]["params"]["rootUri"], "file://" + ws);
  EXPECT_EQ(log[0]["params"]["processId"], ::getpid());
  // hover belongs under textDocument, as the next check shows; directly under capabilities it is
  // absent and reads as null.
  EXPECT_EQ(log[0]["params"]["capabilities"]["hover"].is_null(), true);
  EXPECT_EQ(log[0]["params"]["capabilities"]["textDocument"]["hover"]["contentFormat"][0],
            "markdown");
  EXPECT_EQ(log[1]["method"], "initialized");
  EXPECT_EQ(log[2]["method"], "textDocument/didOpen");
  EXPECT_EQ(log[2]["params"]["textDocument"]["text"], "int a;\n");
  EXPECT_EQ(log[2]["params"]["textDocument"]["languageId"], "c");
  EXPECT_EQ(log[2]["params"]["textDocument"]["version"], 1);
  EXPECT_EQ(log[3]["id"], 2);
  EXPECT_EQ(log[4]["id"], 3); // the same document is announced once
  EXPECT_EQ(log[5]["id"], 4);
  EXPECT_EQ(log[5]["params"], json::Value::object());
  // A synced document's text is preferred, and every control character arrives intact.
  EXPECT_EQ(log[6]["method"], "textDocument/didOpen");
  EXPECT_EQ(log[6]["params"]["textDocument"]["text"], "x = \"\x01\"\n\ty");
  EXPECT_EQ(log[6]["params"]["textDocument"]["languageId"], "python");
  EXPECT_EQ(log[7]["id"], 5);
}

// The server floods its output while a large document is written to it: neither side stalls.
TEST_F(LspBridgeTest, LargeWritesWhileTheServerWritesDoNotDeadlock) {
  const std::string uri = "file://" + dir.str("ws") + "/big.txt";
  // 4 << 20 is 4,194,304 bytes, far more than a pipe holds. The write can finish only while the
  // server reads, and the server can go on only while its own output is being drained.
  state.documents[uri] = {std::string(4 << 20, 'a'), "plaintext"};
  auto r = request("flood", "m", R"(,"params":{"textDocument":{"uri":")" + uri + R"("}})");
  ASSERT_TRUE(r.starts_with("ok:")) << r.substr(0, 200);
  auto log = read_log(log_path);
  // The four are initialize, initialized, didOpen and the request; index 2 is the large document,
  // which must arrive at full length.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2]["params"]["textDocument"]["text"].get<std::string>().size(), 4u << 20);
}

TEST_F(LspBridgeTest, RequestErrorsBeforeAnyStart) {
  // Passes the argument as it stands, because request() always fills in the fields that are left
  // out here.
  auto exec = [&](const std::string& arg) {
    return text_of(state.execute_command("__tarn.lsp", arg));
  };
  EXPECT_EQ(exec(R"({"method":"x"})"), "err:lsp: missing server");
  // A space between the name and its colon makes the field count as missing, although the JSON is
  // valid.
  EXPECT_EQ(exec(R"({"server" :"s","method":"x"})"), "err:lsp: missing server");
  EXPECT_EQ(exec(R"({"server":"s"})"), "err:lsp: missing method");
  // A cmd that contains a path is refused as invalid, while a plain name that cannot be found
  // gives the "binary not found" error.
  EXPECT_EQ(exec(R"({"server":"s","method":"x","cmd":"../bin/fakels"})"),
            "err:lsp: invalid cmd: ../bin/fakels");
  EXPECT_EQ(exec(R"({"server":"s","method":"x","cmd":"tarn-no-such-server"})"),
            "err:lsp: tarn-no-such-server binary not found");
  // Refused requests and missing programs do not count towards the three failures that disable a
  // server.
  EXPECT_TRUE(state.lsp_failures.empty());
  EXPECT_FALSE(fs::exists(log_path));
}

TEST_F(LspBridgeTest, ThreeFailedStartsDisableTheServerForThirtySeconds) {
  LogCapture logs;
  auto now = std::chrono::steady_clock::now();
  // The bridge's clock reads the local variable by reference, so adding to now moves time on
  // without waiting.
  wit::bridge_timing().now = [&] { return now; };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The failures fall at 1, 2 and 3 seconds, and the pause of 30 seconds is counted from the
    // third one.
    now += std::chrono::seconds(1);
    EXPECT_EQ(request("fail-init", "m"),
              "err:lsp: failed to start demo (attempt " + std::to_string(attempt) + ")");
  }
  EXPECT_EQ(request("fail-init", "m"),
            "err:lsp: demo disabled after 3 consecutive failures (retrying in 30s)");
  EXPECT_TRUE(logs.has("[lsp:demo] stderr: cannot start"));
  EXPECT_TRUE(logs.has("[lsp:demo] stderr: second line"));
  EXPECT_TRUE(logs.has("[lsp:demo] killed"));
  // After 10.5 seconds 19.5 are left, and the message rounds them up to 20.
  now += std::chrono::milliseconds(10500); // 10.5 s after the third failure
  EXPECT_EQ(request("fail-init", "m"),
            "err:lsp: demo disabled after 3 consecutive failures (retrying in 20s)");
  // 10.5 + 19.5 makes exactly 30 seconds: at that moment the server may start again, and the count
  // is back at attempt 1.
  now += std::chrono::milliseconds(19500); // 30 s after it
  EXPECT_EQ(request("fail-init", "m"), "err:lsp: failed to start demo (attempt 1)");
  // Two failures, then a pause of 30 seconds: the count starts again.
  EXPECT_EQ(request("fail-init", "m"), "err:lsp: failed to start demo (attempt 2)");
  now += std::chrono::seconds(30);
  EXPECT_EQ(request("fail-init", "m"), "err:lsp: failed to start demo (attempt 1)");
  // A successful start forgives the failures.
  EXPECT_EQ(request("echo", "m").substr(0, 3), "ok:");
  EXPECT_TRUE(state.lsp_failures.empty());
}

TEST_F(LspBridgeTest, FaultyServersEndOnlyTheirRequest) {
  // A server that never answers now costs four seconds per request. The 3.5 second bound below
  // lies under that limit, so a request that ended by waiting would fail it.
  wit::bridge_timing().lsp_reply = std::chrono::seconds(4);
  // want_first and want_second are the results of two requests in a row to the same server. An
  // empty want_second means that no second request is made.
  struct Case {
    std::string mode, want_first, want_second;
  } cases[] = {
      // The late reply to the first request is read and dropped by the second.
      {"late", "err:lsp: no response for m",
       R"(ok:{"jsonrpc": "2.0", "id": 3, "result": {"method": "m", "params": {}}})"},
      {"nospace", "err:lsp: no response for m", "err:lsp: no response for m"},
      {"huge", "err:lsp: no response for m", "err:lsp: no response for m"},
      // A server request that reuses the id is not the reply.
      {"reverse", R"(ok:{"jsonrpc": "2.0", "id": 2, "result": {"method": "m", "params": {}}})", ""},
      {"die", "err:lsp: no response for m", "err:lsp: no response for m"},
      // Its end is seen even while a process it left running holds its output open.
      {"die-held", "err:lsp: no response for m", "err:lsp: no response for m"},
      // A server that writes a lot to its standard error is never stalled by it.
      {"chatty", R"(ok:{"jsonrpc": "2.0", "id": 2, "result": {"method": "m", "params": {}}})",
       R"(ok:{"jsonrpc": "2.0", "id": 3, "result": {"method": "m", "params": {}}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto start = std::chrono::steady_clock::now();
    // The mode is also the server name, so each case starts a server of its own and its ids begin
    // at 2 again.
    EXPECT_EQ(request(c.mode, "m", "", c.mode), c.want_first);
    if (c.mode == "huge" || c.mode.starts_with("die")) {
      // Ended by the fault, not by the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    }
    if (!c.want_second.empty()) {
      EXPECT_EQ(request(c.mode, "m", "", c.mode), c.want_second);
    }
    // A failed request keeps the session.
    EXPECT_TRUE(state.lsp_sessions.contains(c.mode));
  }
}

TEST_F(LspBridgeTest, LanguageIds) {
  // The last extension decides and its case is ignored, so "b.C" gives c and "x.y.rs" gives rust.
  // A name that only starts with a dot, such as ".ts", has no extension, and an extension that is
  // not known or not valid UTF-8 gives plaintext.
  struct Case {
    std::string path, id;
  } cases[] = {{"/a/b.C", "c"},       {"/a/b.tsx", "typescript"}, {"/a/.ts", "plaintext"},
               {"/a/x.y.rs", "rust"}, {"/a/noext", "plaintext"},  {"/a/b.jsonc", "jsonc"},
               {"/a/b.htm", "html"},  {"/a/b.\xff", "plaintext"}, {"..", "plaintext"}};
  for (auto& c : cases)
    EXPECT_EQ(wit::language_id_from_extension(c.path), c.id) << c.path;
}

TEST(LspBridgeClangd, HoverAfterDidOpen) {
  if (!wit::search_path("clangd"))
    GTEST_SKIP() << "clangd is not installed";
  TempDir dir;
  const std::string ws = dir.str("ws");
  fs::create_directories(ws);
  std::ofstream(ws + "/main.c") << "/// Adds one.\nint add_one(int x) { return x + 1; }\n"
                                   "int main(void) { return add_one(2); }\n";
  // clangd takes its compiler arguments from this file; -xc makes it read the source as C.
  std::ofstream(ws + "/compile_flags.txt") << "-xc\n";
  WasmHostState state;
  state.workspace_folders = {ws};
  LogCapture logs;
  // No cmd is given here, so the server name alone has to lead to the program.
  auto r = state.execute_command(
      "__tarn.lsp",
      R"({"server":"clangd","method":"textDocument/hover","params":{"textDocument":{"uri":"file://)" +
          ws + R"(/main.c"},"position":{"line":2,"character":26}}})");
  ASSERT_TRUE(r) << r.error();
  auto reply = json::parse(*r);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 2);
  const std::string hover = (*reply)["result"]["contents"]["value"].get<std::string>();
  EXPECT_NE(hover.find("add_one"), std::string::npos) << hover;
  EXPECT_NE(hover.find("Adds one."), std::string::npos) << hover;
  // clangd logs every request to its standard error; many requests never fill that pipe.
  for (int i = 0; i < 300; ++i) {
    r = state.execute_command(
        "__tarn.lsp",
        R"({"server":"clangd","method":"textDocument/hover","params":{"textDocument":{"uri":"file://)" +
            ws + R"(/main.c"},"position":{"line":2,"character":26}}})");
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  // The first hover had id 2 and 300 more followed, so the last is 302. The didOpen notification
  // uses up no id.
  EXPECT_EQ((*json::parse(*r))["id"], 302);
  // Dropping the session has to stop the server before clear() returns, because the log line is
  // looked for right after it.
  state.lsp_sessions.clear();
  EXPECT_TRUE(logs.has("[lsp:clangd] killed"));
}

std::string tsserver_path() {
  return std::string(TARN_SOURCE_DIR) + "/third_party/node_modules/typescript/bin/tsserver";
}

TEST(TsServerBridge, QuickInfoAndReopenAfterSync) {
  if (!fs::exists(tsserver_path()))
    GTEST_SKIP() << "typescript is not installed";
  ::setenv("TARN_TSSERVER", tsserver_path().c_str(), 1);
  // tsserver's first answer waits for its project load, which takes seconds on a busy machine;
  // this test is about what is sent and answered, not about the reply time limit.
  wit::bridge_timing().tsserver_reply = std::chrono::minutes(2);
  TempDir dir;
  const std::string ws = dir.str("ws");
  fs::create_directories(ws);
  std::ofstream(ws + "/a.ts") << "const value = 42;\n";
  auto rt = commands::WasmExtensionRuntime::create();
  ASSERT_TRUE(rt) << rt.error();
  // The bridge is reached through a loaded extension, so that sync re-opens the file.
  auto bytes = wasm::testing::build_component("");
  wasm::testing::write_bytes(dir.path / "ext.wasm", bytes);
  (*rt)->sync_workspace_folders({ws});
  // load_extension returns an error text, so nullopt means success.
  ASSERT_EQ((*rt)->load_extension(commands::command_record("ts", dir.str("ext.wasm"))),
            std::nullopt);
  // tsserver counts lines and offsets from 1. Offset 7 is the "v" of value in the first text, and
  // after the sync it still falls inside value, so the same request serves both.
  const std::string request =
      R"({"command":"quickinfo","arguments":{"file":")" + ws + R"(/a.ts","line":1,"offset":7}})";
  // The callback has no result to return, so the answer leaves it through out.
  auto quickinfo = [&] {
    std::string out;
    (*rt)->with_extension("ts", [&](commands::LoadedWasmExtension& e) {
      out = text_of(wit::host_state(*e.store).execute_command("__tarn.tsserver", request));
    });
    return out;
  };
  LogCapture logs;
  auto first = quickinfo();
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  auto reply = json::parse(first.substr(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["request_seq"], 2); // "open" went first with seq 1
  EXPECT_EQ((*reply)["body"]["displayString"], "const value: 42");
  (*rt)->sync_document("file://" + ws + "/a.ts", "typescript", "let value = 'text';\n");
  auto second = quickinfo();
  ASSERT_TRUE(second.starts_with("ok:")) << second;
  reply = json::parse(second.substr(3));
  // After the sync the file is opened again with seq 3, so this request is number 4. Without the
  // second open it would be 3.
  EXPECT_EQ((*reply)["request_seq"], 4);
  // The file on disk still says const, so this answer proves that the synced text was used. A let
  // widens the literal to string, where the const kept its literal type 42.
  EXPECT_EQ((*reply)["body"]["displayString"], "let value: string");
  EXPECT_EQ((*rt)->unload_extension("ts"), std::nullopt);
  ::unsetenv("TARN_TSSERVER");
  // This test has no fixture, so it undoes the longer reply limit itself.
  wit::bridge_timing() = {};
}

TEST(TsServerBridge, MissingServerAndArgumentChecks) {
  ::setenv("TARN_TSSERVER", "/nonexistent/tsserver", 1);
  // Both roads to the program are closed, the variable and PATH; the old PATH is kept to be
  // restored at the end.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  WasmHostState state;
  LogCapture logs;
  auto exec = [&](const std::string& arg) {
    return text_of(state.execute_command("__tarn.tsserver", arg));
  };
  EXPECT_EQ(exec("{}"), "err:tsserver: missing command field");
  // arguments must be an object: a string in its place is reported as a missing field.
  EXPECT_EQ(exec(R"({"command":"x","arguments":"a"})"), "err:tsserver: missing arguments field");
  EXPECT_EQ(exec(R"({"command":"x","arguments":{"line":1}})"),
            "err:tsserver: missing arguments.file");
  EXPECT_TRUE(state.tsserver_open_files.empty());
  EXPECT_EQ(exec(R"({"command":"x","arguments":{"file":"/a/b.ts"}})"),
            "err:tsserver not available");
  EXPECT_TRUE(logs.has("[tsserver] failed to spawn \u2014 TypeScript features unavailable"));
  // The file is noted as open even though no server could be started, unlike the requests refused
  // above, which leave no entry.
  EXPECT_TRUE(state.tsserver_open_files.contains("/a/b.ts"));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TARN_TSSERVER");
}

// A guest that hands its configured request to execute-command from inside an export call.
constexpr const char* kExecGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
HOST("get-configuration") void host_get(const char*, int, const char*, int, void*);
HOST("execute-command") void host_exec(const char*, int, const char*, int, void*);
void* tx_get_name(void) {
  static _Alignas(4) struct { const char* p; int n; } ret;
  _Alignas(4) struct { int disc; const char* p; int n; } id, arg, r;
  host_get("t", 1, "id", 2, &id);
  host_get("t", 1, "arg", 3, &arg);
  host_exec(id.p, id.n, arg.p, arg.n, &r);
  ret.p = r.p; ret.n = r.n;
  return &ret;
}
)c";

// The guest runs the command inside an export call, so the wait happens while guest code is on the
// stack. The reply limit is left at its default of ten seconds.
TEST_F(LspBridgeTest, SilentServerTimesOutAfterTenSecondsAndTheRuntimeGoesOn) {
  auto rt = commands::WasmExtensionRuntime::create();
  ASSERT_TRUE(rt) << rt.error();
  auto bytes = wasm::testing::build_component(kExecGuest);
  wasm::testing::write_bytes(dir.path / "ext.wasm", bytes);
  ASSERT_EQ((*rt)->load_extension(commands::command_record("lsp", dir.str("ext.wasm"))),
            std::nullopt);
  // Puts the command and its argument into the configuration section "t", where the guest reads
  // them, then calls the export that passes them to execute-command. The guest returns the text
  // without its success flag, so errors arrive here with no "err:" in front.
  auto call = [&](const std::string& id, const std::string& arg) {
    std::string out;
    (*rt)->with_extension("lsp", [&](commands::LoadedWasmExtension& e) {
      wit::host_state(*e.store).configuration["t"] = {{"id", id}, {"arg", arg}};
      // Exports are called by index, so the index of get-name is looked up by its name first.
      for (std::size_t i = 0; i < wasm::ExtensionApi::kFunctionCount; ++i)
        if (wasm::ExtensionApi::function_name(i) == "get-name") {
          auto r = e.api.call(*e.store, i, {});
          out = r ? (*r)->s : "error: " + r.error().message();
        }
    });
    return out;
  };
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("__tarn.lsp", R"({"server":"demo","cmd":"fakels","args":["silent",")" + log_path +
                                   R"("],"method":"textDocument/hover"})"),
            "lsp: no response for textDocument/hover");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the full limit was waited for; the upper one leaves five seconds
  // for starting Python and the handshake.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(logs.has("[lsp:demo] timeout textDocument/hover id=2"));
  // The same loaded guest answers a further call, so the time-out ended the request and not the
  // extension.
  EXPECT_EQ(call("foo", "{}"), "command not implemented: foo");
  EXPECT_EQ((*rt)->list_extensions(), std::vector<std::string>{"lsp"});
}

// The download road needs the test network namespace (test CA, test host names); outside it the
// test re-runs itself in there.
TEST_F(LspBridgeTest, DownloadsInstallAndReuseTheProgramOverHttps) {
  // Without this variable the test is outside the namespace and starts itself again; with it, the
  // test goes on to the downloads below.
  const char* netns = std::getenv("TARN_NETNS_DIR");
  if (!netns) {
    if (::getuid() != 0)
      GTEST_SKIP() << "the network namespace needs root";
    std::string self(4096, '\0');
    // readlink adds no terminating NUL and returns the length, so the buffer is cut down to that.
    self.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", self.data(), self.size())));
    const std::string run =
        std::string(TARN_SOURCE_DIR) + "/tests/support/netns_run.sh " + self +
        " --gtest_filter=LspBridgeTest.DownloadsInstallAndReuseTheProgramOverHttps";
    EXPECT_EQ(std::system(run.c_str()), 0) << "the test failed inside the network namespace";
    return;
  }
  const std::string root = dir.str("www");
  // The folder bears the text that replaces {target} in the download address.
  fs::create_directories(root + "/x86_64-unknown-linux-gnu");
  const std::string script = "#!/bin/sh\nexec /usr/bin/python3 " + std::string(TARN_SOURCE_DIR) +
                             "/app/tests/data/fake_language_server.py \"$@\"\n";
  auto gz = workspace::gzip_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  ASSERT_TRUE(gz);
  std::ofstream(root + "/x86_64-unknown-linux-gnu/dl.gz", std::ios::binary)
      .write(reinterpret_cast<const char*>(gz->data()), static_cast<std::streamsize>(gz->size()));
  // Half of a gzip file lacks its closing checksum and length, so unpacking must fail and nothing
  // may be installed.
  std::ofstream(root + "/cut.gz", std::ios::binary)
      .write(reinterpret_cast<const char*>(gz->data()),
             static_cast<std::streamsize>(gz->size() / 2));
  test::TestHttpServer server({.bind = "198.51.100.7",
                               .root = root,
                               .log = dir.str("http.log"),
                               .cert = std::string(netns) + "/server.crt",
                               .key = std::string(netns) + "/server.key"});
  const std::string base = "https://files.example.test:" + std::to_string(server.port());
  ::setenv("XDG_DATA_HOME", dir.str("data").c_str(), 1);
  const std::string program = dir.str("data/com.tarn.app/lsp-servers/dlserver/dlserver");
  // Takes the state as a parameter, so that a second extension can ask for the same program under
  // the same server name.
  auto via = [&](WasmHostState& st, const std::string& url) {
    return text_of(st.execute_command(
        "__tarn.lsp", R"({"server":"dl","cmd":"dlserver","args":["echo",")" + log_path +
                          R"("],"method":"m","downloadUrl":")" + url + R"("})"));
  };
  LogCapture logs;
  // Each failed download ends in this one error; the reason, such as HTTP 404, goes to the log.
  const std::string not_found = "err:lsp: dlserver binary not found";
  EXPECT_EQ(via(state, base + "/missing.gz"), not_found);
  EXPECT_TRUE(logs.has("[lsp:dlserver] download failed: HTTP 404"));
  // A plain http address is not fetched. The request count at the end confirms it, as this attempt
  // adds nothing to the server's log.
  EXPECT_EQ(
      via(state, "http://files.example.test:" + std::to_string(server.port()) + "/{target}/dl.gz"),
      not_found);
  // The first address is https but redirects to plain http. The redirect itself is requested and
  // counted, and its target is not.
  EXPECT_EQ(via(state, base + "/redirect?to=http://files.example.test:" +
                           std::to_string(server.port()) + "/x86_64-unknown-linux-gnu/dl.gz"),
            not_found);
  EXPECT_EQ(via(state, base + "/cut.gz"), not_found);
  EXPECT_FALSE(fs::exists(program));
  EXPECT_TRUE(state.lsp_failures.empty()); // a missing program is not a failed start

  EXPECT_EQ(via(state, base + "/{target}/dl.gz").substr(0, 3), "ok:");
  EXPECT_TRUE(
      logs.has("[lsp:dlserver] downloading from " + base + "/x86_64-unknown-linux-gnu/dl.gz"));
  EXPECT_TRUE(logs.has("[lsp:dlserver] downloaded " + std::to_string(gz->size()) +
                       " bytes, decompressing"));
  EXPECT_TRUE(logs.has("[lsp:dlserver] installed to " + program));
  // The program needs its execute bits, as it is started directly from this path.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Only the program is in its folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(program).parent_path()), {}), 1);
  // Another extension finds the installed program and downloads nothing.
  WasmHostState other;
  // A new state has no sessions, so it must start a server of its own from the program already
  // installed.
  EXPECT_EQ(via(other, base + "/{target}/dl.gz").substr(0, 3), "ok:");
  // Read after the last download attempt, with one line in the log for each request the server
  // received.
  std::ifstream http_log(dir.str("http.log"));
  std::string line;
  int requests = 0;
  while (std::getline(http_log, line))
    ++requests;
  EXPECT_EQ(requests, 4); // 404, redirect, cut, the one download
  other.lsp_sessions.clear();
  ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace tarn::app
