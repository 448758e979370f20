// File, document and file-search host functions and the language-server and tsserver bridges of
// WebAssembly extensions through the headless driver: a generated extension runs one host import
// per execute-command call (the command id names the import, the arguments carry its inputs) and
// answers what the import returned.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

const std::string kDenied = "access denied: path is outside workspace";

// execute-command(op, "a\nb"): runs the import named by op with a and b, answers "ok:..." or
// "err:..." as its (always successful) result.
constexpr const char* kHostFilesGuest = R"c(
#define HOST(name) __attribute__((import_module("tarn:extension/host-api@0.1.0"), import_name(name)))
HOST("write-file") void host_write(const char*, int, const char*, int, void*);
HOST("read-file") void host_read(const char*, int, void*);
HOST("list-dir-with-types") void host_types(const char*, int, void*);
HOST("get-document-line-count") void host_lines(const char*, int, void*);
HOST("open-text-document-with-content") void host_untitled(const char*, int, const char*, int, void*);
HOST("get-document-is-untitled") int host_is_untitled(const char*, int);
HOST("find-files") void host_find(const char*, int, int, void*);
HOST("save-text-document") void host_save(const char*, int, void*);
HOST("execute-command") void host_exec(const char*, int, const char*, int, void*);
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile char* a = d; const char* b = s;
  while (n--) *a++ = *b++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  volatile char* a = d;
  while (n--) *a++ = (char)c;
  return d;
}
typedef struct { const char* p; int n; } str;
static char out[1 << 20];
static int len;
static void add(const char* p, int n) { for (int i = 0; i < n && len < (1 << 20); ++i) out[len++] = p[i]; }
static void adds(const char* s) { while (*s) add(s++, 1); }
static void addn(unsigned v) { char b[12]; int k = 0; do { b[k++] = '0' + v % 10; v /= 10; } while (v); while (k) add(&b[--k], 1); }
static int eq(str s, const char* t) { int i = 0; for (; i < s.n; ++i) if (t[i] != s.p[i]) return 0; return t[i] == 0; }
static int num(str s) { int v = 0; for (int i = 0; i < s.n; ++i) v = v * 10 + (s.p[i] - '0'); return v; }
typedef struct { int disc; const char* p; int n; } res;
static void text_result(res* r) { adds((r->disc & 0xff) ? "err:" : "ok:"); add(r->p, r->n); }
void* tx_execute_command(const char* id, int id_n, const char* args, int args_n) {
  static _Alignas(4) struct { unsigned char err; str s; } ret;
  str op = {id, id_n}, a = {args, args_n}, b = {"", 0};
  for (int i = 0; i < args_n; ++i)
    if (args[i] == '\n') { a.n = i; b.p = args + i + 1; b.n = args_n - i - 1; break; }
  _Alignas(8) res r;
  len = 0;
  if (eq(op, "write")) { host_write(a.p, a.n, b.p, b.n, &r); if (r.disc & 0xff) text_result(&r); else adds("ok"); }
  else if (eq(op, "read")) { host_read(a.p, a.n, &r); text_result(&r); }
  else if (eq(op, "types")) {
    host_types(a.p, a.n, &r);
    if (r.disc & 0xff) text_result(&r);
    else for (int i = 0; i < r.n; ++i) {
      const int* e = (const int*)(r.p + 12 * i);
      add((const char*)e[0], e[1]); adds("="); addn(e[2]); adds(";");
    }
  }
  else if (eq(op, "lines")) { _Alignas(4) int o[2]; host_lines(a.p, a.n, o); if (o[0] & 0xff) addn(o[1]); else adds("none"); }
  else if (eq(op, "untitled")) {
    host_untitled(a.p, a.n, b.p, b.n, &r);
    text_result(&r);
    adds(host_is_untitled(r.p, r.n) ? ";true" : ";false");
  }
  else if (eq(op, "find")) {
    _Alignas(4) str l; host_find(a.p, a.n, num(b), &l);
    const str* items = (const str*)l.p;
    for (int i = 0; i < l.n; ++i) { if (i) adds(";"); add(items[i].p, items[i].n); }
  }
  else if (eq(op, "save")) {
    _Alignas(4) int o[3]; host_save(a.p, a.n, o);
    if (o[0] & 0xff) { adds("err:"); add((const char*)o[1], o[2]); } else adds((o[1] & 0xff) ? "ok:true" : "ok:false");
  }
  else { host_exec(op.p, op.n, args, args_n, &r); text_result(&r); }
  ret.err = 0; ret.s.p = out; ret.s.n = len;
  return &ret;
}
)c";

std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

class WasmHostFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    wasm::testing::prebuild_components({{kHostFilesGuest, wasm::testing::world_wit()}});
  }

  void load(Driver& d) {
    auto bytes = wasm::testing::build_component(kHostFilesGuest);
    auto path = root_.path() / "files.wasm";
    write_file(path, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(answer(d.call("wasm_load_extension", Value::object({{"extensionId", "files"},
                                                                  {"wasmPath", path.string()}}))),
              "ok:null");
  }
  static std::string folders(Driver& d, const std::vector<std::string>& list) {
    Value a = Value::array();
    for (auto& f : list)
      a.push_back(f);
    return answer(d.call("wasm_sync_workspace_folders", Value::object({{"folders", a}})));
  }
  static std::string sync(Driver& d, const std::string& uri, const std::string& language,
                          const std::string& text) {
    return answer(d.call("wasm_sync_document",
                         Value::object({{"uri", uri}, {"languageId", language}, {"text", text}})));
  }
  // Runs one import through the loaded extension; its answer, or the driver's failure.
  static std::string run(Driver& d, const std::string& op, const std::string& a,
                         const std::string& b = "") {
    auto r = d.call("wasm_execute_command_all",
                    Value::object({{"commandId", op}, {"args", b.empty() ? a : a + "\n" + b}}));
    if (!r)
      return "driver: " + r.error();
    if (!r->is_array() || r->size() != 1)
      return "unexpected: " + json::to_string(*r);
    return (*r)[0]["result"].get<std::string>();
  }
  std::string str(const std::string& rel) const { return (root_ / rel).string(); }

  TempDir root_;
};

TEST_F(WasmHostFiles, FilesDocumentsAndFindFiles) {
  Driver d;
  const std::string ws = str("ws"), two = str("two"), outside = str("x.txt");
  fs::create_directories(ws);
  fs::create_directories(two);
  ASSERT_EQ(folders(d, {ws}), "ok:null");
  load(d);

  // Writes are confined to the workspace folders; links are resolved before the check.
  EXPECT_EQ(run(d, "write", ws + "/a.txt", "text"), "ok");
  EXPECT_EQ(read_file(ws + "/a.txt"), "text");
  EXPECT_EQ(run(d, "write", outside, "x"), "err:" + kDenied);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(run(d, "write", ws + "/../x.txt", "x"), "err:" + kDenied);
  EXPECT_FALSE(fs::exists(outside));
  fs::create_symlink("/etc", ws + "/l");
  EXPECT_EQ(run(d, "read", ws + "/l/passwd"), "err:" + kDenied);
  fs::create_directories(str("outdir"));
  fs::create_symlink(str("outdir"), ws + "/out");
  EXPECT_EQ(run(d, "write", ws + "/out/f.txt", "x"), "err:" + kDenied);
  EXPECT_FALSE(fs::exists(str("outdir/f.txt")));
  write_file(ws + "/bad.txt", "\xc3\x28");
  EXPECT_EQ(run(d, "read", ws + "/bad.txt"), "err:stream did not contain valid UTF-8");
  EXPECT_EQ(run(d, "read", ws + "/a.txt"), "ok:text");

  // Types: folder 2, file 1, a link to a folder counts as the folder, a dangling link is 64.
  fs::create_directories(ws + "/t/dir");
  write_file(ws + "/t/file", "");
  fs::create_symlink(ws + "/t/dir", ws + "/t/dirlink");
  fs::create_symlink(ws + "/t/none", ws + "/t/dangling");
  const std::string types = run(d, "types", ws + "/t");
  for (auto want : {"dir=2;", "file=1;", "dirlink=2;", "dangling=64;"})
    EXPECT_NE(types.find(want), std::string::npos) << types;
  EXPECT_EQ(std::count(types.begin(), types.end(), ';'), 4) << types;
  EXPECT_EQ(run(d, "types", "/etc"), "err:" + kDenied);

  // Documents synced through the driver.
  EXPECT_EQ(sync(d, "file:///doc", "plaintext", "a\n\n"), "ok:null");
  EXPECT_EQ(run(d, "lines", "file:///doc"), "2");
  EXPECT_EQ(run(d, "lines", "file:///other"), "none");
  const std::string untitled = run(d, "untitled", "content", "plaintext");
  EXPECT_TRUE(std::regex_match(
      untitled, std::regex("ok:untitled:///[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12};true")))
      << untitled;
  EXPECT_EQ(run(d, "save", "file://" + ws + "/unknown.txt"), "ok:false");

  // find-files over two folders: the maximum stops in the first; eleven levels down is too deep.
  write_file(ws + "/a.rs", "");
  write_file(two + "/b.rs", "");
  std::string deep = ws;
  for (int i = 0; i < 10; ++i)
    deep += "/d";
  write_file(deep + "/deep.c", "");
  write_file(ws + "/d/shallow.c", "");
  ASSERT_EQ(folders(d, {ws, two}), "ok:null");
  EXPECT_EQ(run(d, "find", "**/*.rs", "1"), ws + "/a.rs");
  EXPECT_EQ(run(d, "find", "**/*.rs", "5"), ws + "/a.rs;" + two + "/b.rs");
  EXPECT_EQ(run(d, "find", "**/*.c", "5"), ws + "/d/shallow.c");
  // A link to a folder is never entered.
  fs::create_symlink(two, ws + "/twolink");
  EXPECT_EQ(run(d, "find", "**/*.rs", "5"), ws + "/a.rs;" + two + "/b.rs");
  // Narrowing the folders narrows both confinement and search.
  ASSERT_EQ(folders(d, {two}), "ok:null");
  EXPECT_EQ(run(d, "find", "**/*.rs", "5"), two + "/b.rs");
  EXPECT_EQ(run(d, "read", ws + "/a.txt"), "err:" + kDenied);
}

// Through the driver: a dangling link inside the folder that points outside is refused by
// write-file and save-text-document, nothing appears outside; a FIFO read answers at once and
// the runtime keeps serving (the extension list included).
TEST_F(WasmHostFiles, DanglingLinksAndFifos) {
  Driver d;
  const std::string ws = str("ws"), outdir = str("outside");
  fs::create_directories(ws);
  fs::create_directories(outdir);
  ASSERT_EQ(folders(d, {ws}), "ok:null");
  load(d);
  fs::create_symlink(outdir + "/created.txt", ws + "/dangle");
  EXPECT_EQ(run(d, "write", ws + "/dangle", "pwned"), "err:" + kDenied);
  EXPECT_EQ(sync(d, "file://" + ws + "/dangle", "plaintext", "pwned"), "ok:null");
  EXPECT_EQ(run(d, "save", "file://" + ws + "/dangle"), "err:" + kDenied);
  EXPECT_TRUE(fs::is_empty(outdir));

  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(run(d, "read", ws + "/fifo"), "err:not a regular file");
  auto listed = d.call("wasm_list_extensions", Value::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::to_string(*listed).find("\"files\"") != std::string::npos, true)
      << json::to_string(*listed);

  // The same link pointing inside creates its target.
  fs::remove(ws + "/dangle");
  fs::create_symlink(ws + "/made.txt", ws + "/dangle");
  EXPECT_EQ(run(d, "write", ws + "/dangle", "made"), "ok");
  EXPECT_EQ(read_file(ws + "/made.txt"), "made");
}

// Puts a "fakels" program on the driver's PATH that runs the scripted Python language server.
class WasmBridges : public WasmHostFiles {
protected:
  void SetUp() override {
    write_file(str("bin/fakels"), "#!/bin/sh\nexec /usr/bin/python3 " +
                                      std::string(TARN_SOURCE_DIR) +
                                      "/app/tests/data/fake_language_server.py \"$@\"\n");
    fs::permissions(str("bin/fakels"), fs::perms::owner_all);
    fs::create_directories(str("ws"));
    log_ = str("server.log");
  }
  DriverOptions options(std::vector<std::pair<std::string, std::string>> env = {}) const {
    env.emplace_back("PATH", str("bin") + ":" + std::getenv("PATH"));
    return DriverOptions{.env = std::move(env)};
  }
  std::string lsp(Driver& d, const std::string& mode, const std::string& method,
                  const std::string& server = "demo") {
    return run(d, "__tarn.lsp",
               R"({"server":")" + server + R"(","cmd":"fakels","args":[")" + mode + R"(",")" +
                   log_ + R"("],"method":")" + method + R"("})");
  }
  std::vector<Value> server_log() const {
    std::vector<Value> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line))
        out.push_back(*v);
    return out;
  }
  std::string log_;
};

TEST_F(WasmBridges, LspHandshakeForwardingAndFailures) {
  Driver d(options());
  ASSERT_EQ(folders(d, {str("ws")}), "ok:null");
  load(d);
  // Argument faults answer before any server starts.
  EXPECT_EQ(run(d, "__tarn.lsp", R"({"method":"textDocument/hover"})"), "err:lsp: missing server");
  EXPECT_EQ(run(d, "__tarn.lsp", R"({"server":"demo"})"), "err:lsp: missing method");
  EXPECT_EQ(run(d, "__tarn.lsp", R"({"server":"demo","method":"m","cmd":"../bin/fakels"})"),
            "err:lsp: invalid cmd: ../bin/fakels");
  EXPECT_FALSE(fs::exists(log_));

  // First request: initialize (id 1), initialized, then the request forwarded as id 2.
  const std::string first = lsp(d, "echo", "workspace/symbol");
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  auto reply = json::parse(first.substr(3));
  ASSERT_TRUE(reply) << first;
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_EQ((*reply)["result"]["method"], "workspace/symbol");
  auto log = server_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "initialize");
  EXPECT_EQ(log[0]["id"], 1);
  EXPECT_EQ(log[0]["params"]["rootUri"], "file://" + str("ws"));
  EXPECT_EQ(log[1]["method"], "initialized");
  EXPECT_FALSE(log[1].contains("id"));
  EXPECT_EQ(log[2]["id"], 2);
  // The session is kept: the next request is id 3 on the same server, with no new handshake.
  reply = json::parse(lsp(d, "echo", "workspace/symbol").substr(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 3);
  EXPECT_EQ(server_log().size(), 4u);

  // Three failed starts disable the server.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(lsp(d, "fail-init", "m", "broken"),
              "err:lsp: failed to start broken (attempt " + std::to_string(attempt) + ")");
  EXPECT_EQ(lsp(d, "fail-init", "m", "broken"),
            "err:lsp: broken disabled after 3 consecutive failures (retrying in 30s)");
  // The working server is not affected.
  EXPECT_TRUE(lsp(d, "echo", "m").starts_with("ok:"));
}

// Pids of the live processes (zombies left out) whose environment holds `marker`.
std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> out;
  for (pid_t pid : process::numbered_entries()) {
    const char state = proc_state(pid);
    if (state != 0 && state != 'Z' && proc_text(pid, "environ").find(marker) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

TEST_F(WasmBridges, ServerThatIgnoresEndOfInputEndsWithTheCore) {
  const std::string value = "bridge-exit-" + std::to_string(::getpid());
  Driver d(options({{"TARN_CHILD_MARKER", value}}));
  const std::string marker = "TARN_CHILD_MARKER=" + value;
  ASSERT_EQ(folders(d, {str("ws")}), "ok:null");
  load(d);
  // The server goes on after its input ends, and has started a helper of its own.
  EXPECT_TRUE(lsp(d, "deaf", "m").starts_with("ok:"));
  ASSERT_GE(marked(marker).size(), 3u); // the core, the server and its helper
  EXPECT_EQ(d.close(), 0);
  eventually([&] { return marked(marker).empty(); });
  EXPECT_TRUE(marked(marker).empty());
}

TEST_F(WasmBridges, SilentServerTimesOutAndTheRuntimeGoesOn) {
  Driver d(options());
  ASSERT_EQ(folders(d, {str("ws")}), "ok:null");
  load(d);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lsp(d, "silent", "textDocument/hover"), "err:lsp: no response for textDocument/hover");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The extension and the runtime still answer.
  EXPECT_EQ(run(d, "no.such.command", "{}"), "err:command not implemented: no.such.command");
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["files"])");
  EXPECT_EQ(sync(d, "file:///doc", "plaintext", "a\nb"), "ok:null");
  EXPECT_EQ(run(d, "lines", "file:///doc"), "2");
}

std::string tsserver_path() {
  return std::string(TARN_SOURCE_DIR) + "/third_party/node_modules/typescript/bin/tsserver";
}

TEST_F(WasmBridges, TsServerArgumentChecksStartNothing) {
  // A server that leaves a mark when it is started.
  const std::string mark = str("started");
  write_file(str("bin/marking-tsserver"), "#!/bin/sh\ntouch " + mark + "\nsleep 30\n");
  fs::permissions(str("bin/marking-tsserver"), fs::perms::owner_all);
  Driver d(options({{"TARN_TSSERVER", str("bin/marking-tsserver")}}));
  ASSERT_EQ(folders(d, {str("ws")}), "ok:null");
  load(d);
  EXPECT_EQ(run(d, "__tarn.tsserver", R"({"command":"quickinfo","arguments":{"line":1}})"),
            "err:tsserver: missing arguments.file");
  EXPECT_EQ(run(d, "__tarn.tsserver", R"({"arguments":{"file":"/a.ts"}})"),
            "err:tsserver: missing command field");
  EXPECT_EQ(run(d, "__tarn.tsserver", R"({"command":"quickinfo","arguments":"a"})"),
            "err:tsserver: missing arguments field");
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(WasmBridges, TsServerQuickInfoAndReopenAfterSync) {
  if (!fs::exists(tsserver_path()))
    GTEST_SKIP() << "typescript is not installed";
  const std::string ws = str("ws");
  write_file(ws + "/a.ts", "const value = 42;\n");
  Driver d(options({{"TARN_TSSERVER", tsserver_path()}}));
  ASSERT_EQ(folders(d, {ws}), "ok:null");
  load(d);
  const std::string request =
      R"({"command":"quickinfo","arguments":{"file":")" + ws + R"(/a.ts","line":1,"offset":7}})";
  // tsserver answers a request only after loading the project, which can outlast the bridge's
  // reply time limit on a loaded machine; a late answer is skipped and a later request is
  // answered in time. Asks until an answer comes or a deadline sized for a loaded machine
  // passes, and tells how many requests it took.
  int asks = 0;
  auto ask = [&] {
    std::string out;
    asks = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      out = run(d, "__tarn.tsserver", request);
      ++asks;
    } while (out == "err:tsserver: no response for quickinfo" &&
             std::chrono::steady_clock::now() < until);
    return out;
  };
  const std::string first = ask();
  ASSERT_TRUE(first.starts_with("ok:")) << first;
  auto reply = json::parse(first.substr(3));
  ASSERT_TRUE(reply) << first;
  EXPECT_EQ((*reply)["request_seq"], asks + 1); // "open" went first
  EXPECT_EQ((*reply)["body"]["displayString"], "const value: 42");
  // A synced document re-opens the file in tsserver with the new text.
  EXPECT_EQ(sync(d, "file://" + ws + "/a.ts", "typescript", "let value = 'text';\n"), "ok:null");
  const std::string second = ask();
  ASSERT_TRUE(second.starts_with("ok:")) << second;
  reply = json::parse(second.substr(3));
  ASSERT_TRUE(reply) << second;
  EXPECT_EQ((*reply)["body"]["displayString"], "let value: string");
  EXPECT_EQ(answer(d.call("wasm_unload_extension", Value::object({{"extensionId", "files"}}))),
            "ok:null");
}

TEST_F(WasmBridges, ClangdHoverThroughTheBridge) {
  if (::system("command -v clangd >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "clangd is not installed";
  const std::string ws = str("ws");
  write_file(ws + "/main.c", "/// Adds one.\nint add_one(int x) { return x + 1; }\n"
                             "int main(void) { return add_one(2); }\n");
  write_file(ws + "/compile_flags.txt", "-xc\n");
  Driver d(options());
  ASSERT_EQ(folders(d, {ws}), "ok:null");
  load(d);
  const std::string hover = run(
      d, "__tarn.lsp",
      R"({"server":"clangd","method":"textDocument/hover","params":{"textDocument":{"uri":"file://)" +
          ws + R"(/main.c"},"position":{"line":2,"character":26}}})");
  ASSERT_TRUE(hover.starts_with("ok:")) << hover;
  auto reply = json::parse(hover.substr(3));
  ASSERT_TRUE(reply) << hover;
  EXPECT_EQ((*reply)["id"], 2);
  const std::string text = (*reply)["result"]["contents"]["value"].get<std::string>();
  EXPECT_NE(text.find("add_one"), std::string::npos) << text;
  EXPECT_NE(text.find("Adds one."), std::string::npos) << text;
}

} // namespace
} // namespace tarn::test
