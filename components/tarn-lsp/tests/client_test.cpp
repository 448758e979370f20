// The language-server client against real servers (clangd, pylsp: hover after didOpen) and a
// scripted server for faults: odd headers, huge and negative lengths, a body cut by exit, a null
// initialize result, reverse requests and text ids, notifications during a request, a server
// that ignores the stop, a stop while requests are in flight, and one that exits while its child
// holds its pipes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "eventually.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/lsp/client.hpp"

namespace tarn::lsp {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Each test starts a server process through `LspClient::start`, drives it by requests and
// notifications, then checks what came back, what the scripted server logged and whether the
// process is gone. `fake` runs the script in a named mode with a log file, and `logged` waits on
// that log so a test knows a request has arrived before it goes on. A pid has to be read while a
// handle is still held, since the checks with `gone` come after the handle is dropped. The
// capability tests need no process: they pass JSON to `standard_capabilities` and compare the
// written text or the error cause.
const std::string kFake = std::string(TARN_TEST_DATA_DIR) + "/fake_server.py";

// A fresh directory for one test, removed with its contents at scope end. Tests declare it before
// the client, so on a normal return the client is destroyed first and the directory outlives it.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-lsp-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place and returns the same buffer, so it needs
    // the writable copy in `tmpl` and not a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A file that can't be opened yields an empty list, which the size assertion in the caller then
// reports.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

// The process group is killed when the client goes; the reaper then collects the server.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that nobody
  // has waited for still exists as a zombie, so this turns true only after it has been collected,
  // not merely once it is dead.
  return eventually([&] { return ::kill(pid, 0) != 0; });
}

// The script gets its mode first and the log path second. The root URI is fixed here and turns up
// again as `rootUri` in the expected initialize line of the handshake test.
LspResult<std::shared_ptr<LspClient>> fake(const std::string& mode, const fs::path& log) {
  return LspClient::start("/usr/bin/python3", {kFake, mode, log.string()}, "file:///tmp/w");
}

// Runs one whole session and then compares the server's log with it. The ids count requests only:
// initialize 1, echo 2, fail 3, shutdown 4, while the two notifications carry none.
TEST(LspClient, HandshakeRequestsAndStop) {
  TempDir t;
  const auto log = t.path() / "log";
  auto c = fake("notify", log);
  ASSERT_TRUE(c) << c.error().message();
  const auto caps = json::parse((*c)->capabilities_json());
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["hoverProvider"], true);
  EXPECT_FALSE(caps->contains("astProvider"));
  // A standard capability without a value is written as null, whereas a name outside the standard
  // set, like `astProvider` above, is dropped altogether.
  EXPECT_TRUE((*caps)["definitionProvider"].is_null());
  EXPECT_EQ(json::to_string((*caps)["experimental"]), R"({"a":[true],"z":1})");
  EXPECT_TRUE((*caps)["textDocumentSync"] == 1);
  // Member order has to be checked on the raw text, because parsing sorts the keys. The 20
  // characters are the opening brace, the quoted name (18) and the colon.
  EXPECT_EQ((*c)->capabilities_json().substr(0, 20), R"({"positionEncoding":)");

  std::vector<std::string> seen;
  (*c)->set_notification_handler([&](std::string method, json::Value params) {
    // A notification without a value for its params is recorded with the text null, which gives
    // the entry "window/logMessage null" expected below.
    seen.push_back(method + " " + json::to_string(params));
  });
  auto r = (*c)->send_request("echo", json::Value::object({{"b", 1}, {"a", "\x01\xC3\xA9"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_string(*r), "{\"a\":\"\\u0001\xC3\xA9\",\"b\":1}");
  // Notifications that arrive ahead of the answer are handed over while `send_request` is waiting,
  // so `seen` can be read right after it returns, with no polling.
  EXPECT_EQ(seen, std::vector<std::string>{"window/logMessage null"});
  auto f = (*c)->send_request("fail", std::nullopt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "LSP error -32601: M");
  const pid_t pid = (*c)->pid();
  ASSERT_TRUE((*c)->shutdown());
  // The arrow reaches the `shared_ptr` inside the result, so this drops the client handle and
  // leaves the result object itself in place.
  c->reset();
  EXPECT_TRUE(gone(pid));
  const auto sent = lines(log);
  // Six lines: initialize, initialized, echo, fail, shutdown, exit. This has to be an assertion
  // that stops the test, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 6u);
  // The whole line is compared, so it pins the member order too: jsonrpc, id, method, params
  // outside, sorted keys inside params. `processId` is the pid of this test process, not of the
  // server.
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
                     R"("clientInfo":{"name":"tarn","version":"0.2.0"},"processId":)" +
                         std::to_string(::getpid()) + R"(,"rootUri":"file:///tmp/w"}})");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  // The first 39 characters end just after the method name, which leaves the params out of the
  // comparison.
  EXPECT_EQ(sent[2].substr(0, 39), R"({"jsonrpc":"2.0","id":2,"method":"echo")");
  // A request without params has no `params` member at all, rather than one set to null.
  EXPECT_EQ(sent[4], R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})");
  EXPECT_EQ(sent[5], R"({"jsonrpc":"2.0","method":"exit"})");
}

// The answer must be the 7 that was sent, so nothing else the server writes in this mode may be
// taken for the result of the request.
TEST(LspClient, UnexpectedMessagesAreSkipped) {
  TempDir t;
  auto c = fake("reverse", t.path() / "log");
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->send_request("echo", json::Value(7));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, json::Value(7));
}

TEST(LspClient, StartFailures) {
  TempDir t;
  const auto log = t.path() / "log";
  // Each mode breaks the handshake, and since `start` performs it, the error comes from `start`
  // and not from a later request. The limit of 134217728 is 128 * 1024 * 1024, so a length of
  // 100000000000 is refused by its header value alone.
  const std::pair<const char*, const char*> cases[] = {
      {"null-init", "failed to parse InitializeResult"},
      {"huge", "Content-Length 100000000000 exceeds the limit of 134217728 bytes"},
      {"cut", "failed to read message body"},
      {"minus", "invalid Content-Length value"},
  };
  for (const auto& [mode, want] : cases) {
    auto c = fake(mode, log);
    ASSERT_FALSE(c) << mode;
    EXPECT_EQ(c.error().message(), want) << mode;
  }
  // The counterpart of the failures above: headers in this mode are unusual but acceptable, so the
  // handshake must succeed.
  auto odd = fake("odd-headers", log);
  ASSERT_TRUE(odd) << odd.error().message();

  auto missing = LspClient::start("no-such-language-server-xyz", {}, "file:///w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to spawn language server: no-such-language-server-xyz");
  // The message names the command, while the reason given by the system is kept apart in `cause`;
  // error 2 is ENOENT.
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2)");
  // The command and the script would run normally, so only the root can be refused: a backslash, a
  // raw space, and an address bracket that is never closed.
  for (const char* bad : {"C:\\work", "file:///a b", "http://[::1"}) {
    auto c = LspClient::start("/usr/bin/python3", {kFake, "normal", log.string()}, bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "invalid root_uri") << bad;
  }
  // The check accepts any URI reference, not just absolute URIs, so the relative `work` passes,
  // and so does a colon written as %3A.
  for (const char* good : {"file:///c%3A/work", "work", ""})
    EXPECT_TRUE(check_uri_reference(good)) << good;
}

TEST(LspClient, StopIsBoundedWhenTheServerIgnoresIt) {
  TempDir t;
  auto c = fake("silent-stop", t.path() / "log");
  ASSERT_TRUE(c) << c.error().message();
  const pid_t pid = (*c)->pid();
  const auto start = std::chrono::steady_clock::now();
  // The stop counts as a success even though the server never takes part in it. The process itself
  // is checked only after the handle has been dropped.
  EXPECT_TRUE((*c)->shutdown());
  // Bounded by the stop limit (plus scheduling), not by the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  c->reset();
  EXPECT_TRUE(gone(pid));
}

TEST(LspClient, ServerThatExitedFailsRequestsAtOnce) {
  TempDir t;
  auto c = fake("normal", t.path() / "log");
  ASSERT_TRUE(c);
  ::kill((*c)->pid(), SIGKILL);
  auto r = (*c)->send_request("echo", std::nullopt);
  ASSERT_FALSE(r);
  // Which error appears depends on timing. If the pipe is already broken the write fails; if the
  // bytes still fit into the pipe buffer, the failure shows up when the client reads and finds the
  // end of the stream.
  EXPECT_TRUE(r.error().message() == "failed to write to server stdin" ||
              r.error().message() == "unexpected EOF while reading headers")
      << r.error().message();
}

// Whether the log of the scripted server holds `text`.
bool logged(const fs::path& log, const std::string& text) {
  // The file is opened anew on each try, so text the server has added since the last look is seen.
  return eventually([&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
  });
}

// A request on a thread of its own, which lets go of its handle before it answers.
std::future<LspResult<json::Value>> in_flight(std::shared_ptr<LspClient> client, std::string method,
                                              json::Value params) {
  // `std::launch::async` starts the request at once; a deferred task would not run until `get`,
  // and the wait for the log would fail. The lambda is mutable because it resets its own captured
  // handle.
  return std::async(std::launch::async, [client = std::move(client), method, params]() mutable {
    auto r = client->send_request(method, params);
    // Without this the handle could live on inside the future's shared state, and the server would
    // still be running when the test checks that it is gone.
    client.reset();
    return r;
  });
}

// A stop while a request holds the client exchanges nothing and returns at once. A request that
// is answered keeps its answer, and the server ends with its last handle; one never answered
// fails as for a server that ended, once the stop's bound has passed.
TEST(LspClient, StopWithARequestInFlight) {
  boost::asio::io_context io;
  // Nothing is queued on the context yet, so without this guard `run` would return immediately and
  // the executor passed to `stop` would have no thread behind it.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  TempDir t;
  const auto log = t.path() / "log";
  const auto gate = t.path() / "gate";

  auto c = fake("normal", log);
  ASSERT_TRUE(c) << c.error().message();
  const pid_t pid = (*c)->pid();
  auto answered = in_flight(*c, "gate", json::Value::object({{"file", gate.string()}}));
  ASSERT_TRUE(logged(log, "\"gate\""));
  // The request thread holds a copy of the handle and the test gives its own away here, which
  // leaves the request with the last one the test knows of.
  EXPECT_TRUE(LspClient::stop(std::move(*c), io.get_executor()));
  // The server answers only once the gate file exists.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Creating the empty file is the signal; the script then answers with the params it was sent, as
  // the comparison below shows.
  std::ofstream(gate).close();
  auto r = answered.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_string(*r), R"({"file":")" + gate.string() + R"("})");
  EXPECT_TRUE(gone(pid));

  auto h = fake("normal", log);
  ASSERT_TRUE(h) << h.error().message();
  const pid_t hung = (*h)->pid();
  auto waiting = in_flight(*h, "hang", json::Value());
  ASSERT_TRUE(logged(log, "\"hang\""));
  // Taken before `stop`, so the time measured further down covers the full bound. That lower limit
  // shows the pending request was given its time and not cut off at once.
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(LspClient::stop(std::move(*h), io.get_executor()));
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "unexpected EOF while reading headers");
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, kStopBound);
  EXPECT_TRUE(gone(hung));

  std::ifstream in(log);
  // Neither stop may have sent a shutdown request, because a request was in flight both times.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("shutdown"),
            std::string::npos);
  // The guard has to go before the join, or `run` would never return and the join would block
  // forever.
  work.reset();
  runner.join();
}

// Whether a live process has `name` as its argv[0].
bool running(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(e.path() / "cmdline"), stat(e.path() / "stat");
    std::string argv0, st;
    // Arguments in `cmdline` are separated by NUL bytes, so reading up to the first one gives
    // argv[0] alone.
    std::getline(cmdline, argv0, '\0');
    std::getline(stat, st);
    // The process name in `stat` stands in parentheses and may itself contain spaces or a closing
    // one, so the last one is searched for. In "42 (a) b) S 1" the state letter S is two
    // characters after it; Z marks a zombie, which does not count as running.
    const auto close = st.rfind(')');
    if (argv0 == name && close != std::string::npos && st[close + 2] != 'Z')
      return true;
  }
  return false;
}

TEST(LspClient, ServerExitEndsTheRequestWhileItsChildHoldsThePipes) {
  TempDir t;
  // The pid makes the name unique to this test run, so a child of another run going on at the same
  // time is not mistaken for this one.
  const std::string child = "tarn-lsp-child-" + std::to_string(::getpid());
  auto c = LspClient::start("/usr/bin/python3",
                            {kFake, "orphan", (t.path() / "log").string(), child}, "file:///tmp/w");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> notes;
  (*c)->set_notification_handler([&](std::string method, json::Value) { notes.push_back(method); });
  ASSERT_TRUE((*c)->send_request("echo", json::Value(1)));

  // The server exits without answering; its child keeps both pipes open.
  auto r = (*c)->send_request("die", std::nullopt);
  ASSERT_FALSE(r);
  // The child still holds the write end, so the pipe itself never reports its end. The client has
  // to notice that the server exited and fail the request with the same message as for a closed
  // pipe.
  EXPECT_EQ(r.error().message(), "unexpected EOF while reading headers");
  EXPECT_EQ(notes, std::vector<std::string>{"bye"}); // written before the exit, still read
  auto later = (*c)->send_request("echo", json::Value(2));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message() == "failed to write to server stdin" ||
              later.error().message() == "unexpected EOF while reading headers")
      << later.error().message();
  // Proves the child is alive up to this point; otherwise the final check would pass without the
  // kill having done anything.
  ASSERT_TRUE(running(child));

  // Dropping the client kills the server's group, the child with it.
  c->reset();
  EXPECT_TRUE(eventually([&] { return !running(child); }));
}

TEST(LspClient, CapabilitiesTakeTheStandardShape) {
  // Folds both outcomes into one string, so a case can compare either the written capabilities or
  // "err:message (cause)" with a single expectation.
  auto caps = [](std::string_view text) {
    auto r = standard_capabilities(json::parse(text).value());
    return r ? *r : "err:" + r.error().message() + " (" + r.error().cause + ")";
  };
  const std::string shaped =
      caps(R"({"textDocumentSync":2,"hoverProvider":{"workDoneProgress":true},"zz":1,)"
           R"("workspace":{"workspaceFolders":{"supported":true}},"definitionProvider":null,)"
           R"("experimental":[1]})");
  const auto v = json::parse(shaped).value();
  // The input names only five standard members, yet all 36 are written, the absent ones as null.
  // The unknown `zz` is not among them.
  EXPECT_EQ(v.size(), 36u);
  EXPECT_FALSE(v.contains("zz"));
  EXPECT_EQ(v["textDocumentSync"], 2);
  EXPECT_TRUE(v["definitionProvider"].is_null());
  EXPECT_EQ(json::to_string(v["experimental"]), "[1]");
  // Checked on the text to fix the order: `workspace` comes next to last and `experimental` last,
  // wherever they stood in the input.
  EXPECT_TRUE(shaped.ends_with(R"("workspace":{"workspaceFolders":{"supported":true}},)"
                               R"("experimental":[1]})"))
      << shaped;
  EXPECT_EQ(caps(R"({"hoverProvider":"yes"})"),
            "err:failed to parse InitializeResult (invalid type: string \"yes\" for "
            "`hoverProvider`)");
  // `hoverProvider` may be a boolean or a record, but `completionProvider` must be a record, so
  // even `true` is refused here.
  EXPECT_EQ(caps(R"({"completionProvider":true})"),
            "err:failed to parse InitializeResult (invalid type: boolean `true` for "
            "`completionProvider`)");
  EXPECT_EQ(caps(R"({"textDocumentSync":1.5})"),
            "err:failed to parse InitializeResult (invalid type: floating point `1.5` for "
            "`textDocumentSync`)");
}

TEST(LspClient, NestedOptionRecordsKeepTheirDeclaredMembersInOrder) {
  // `expect` is the exact text that must follow the member's name in the output, not merely an
  // equal JSON value.
  struct Case {
    const char* input;
    const char* member;
    const char* expect;
  };
  // Nested records differ from the top level: an absent member is left out, not written as null.
  // In the `experimental` case nothing is filtered, and its keys come out sorted only because the
  // input was parsed first.
  const Case cases[] = {
      // Unknown members go, declared ones are reordered; absent ones stay out.
      {R"({"completionProvider":{"zz":1,"resolveProvider":true,"triggerCharacters":["."]}})",
       "completionProvider", R"({"triggerCharacters":["."],"resolveProvider":true})"},
      // Records nested two deep are filtered too.
      {R"({"textDocumentSync":{"save":{"includeText":false,"x":1},"change":2,"openClose":true}})",
       "textDocumentSync", R"({"openClose":true,"change":2,"save":{"includeText":false}})"},
      {R"({"semanticTokensProvider":{"full":{"delta":true,"extra":1},"legend":)"
       R"({"tokenModifiers":[],"tokenTypes":["a"],"x":0},"range":false}})",
       "semanticTokensProvider",
       R"({"legend":{"tokenTypes":["a"],"tokenModifiers":[]},"range":false,"full":{"delta":true}})"},
      // A boolean where a record may stand passes as it is.
      {R"({"textDocumentSync":{"save":true}})", "textDocumentSync", R"({"save":true})"},
      // Registration options keep their extra members.
      {R"({"diagnosticProvider":{"id":"d","workspaceDiagnostics":false,"interFileDependencies":true,)"
       R"("q":1}})",
       "diagnosticProvider",
       R"({"interFileDependencies":true,"workspaceDiagnostics":false,"id":"d"})"},
      {R"({"workspace":{"fileOperations":{"didCreate":{"filters":[],"x":1}},"y":2}})", "workspace",
       R"({"fileOperations":{"didCreate":{"filters":[]}}})"},
      // Values typed as any pass unchanged.
      {R"({"experimental":{"a":{"z":0,"y":1},"b":1}})", "experimental",
       R"({"a":{"y":1,"z":0},"b":1})"},
  };
  for (const auto& c : cases) {
    auto r = standard_capabilities(json::parse(c.input).value());
    ASSERT_TRUE(r) << c.input;
    // The written text itself, since a parsed value would sort its keys.
    EXPECT_NE(r->find("\"" + std::string(c.member) + "\":" + c.expect), std::string::npos)
        << c.input << " gave " << *r;
  }
}

TEST(LspClient, NestedCapabilitiesMustHaveTheirDeclaredTypes) {
  struct Case {
    const char* input;
    const char* cause;
  };
  // The cause gives the path to the bad value, with dots for members and brackets for list
  // positions, as in `signatureHelpProvider.triggerCharacters[0]`. "Invalid type" means the wrong
  // kind of JSON value, "invalid value" the right kind outside its allowed set, such as 3 for
  // `textDocumentSync`. A missing field is reported with the record that should hold it.
  const Case cases[] = {
      {R"({"completionProvider":{"triggerCharacters":"."}})",
       R"(invalid type: string "." for `completionProvider.triggerCharacters`)"},
      {R"({"completionProvider":{"resolveProvider":"yes"}})",
       R"(invalid type: string "yes" for `completionProvider.resolveProvider`)"},
      {R"({"completionProvider":{"completionItem":{"labelDetailsSupport":0}}})",
       "invalid type: integer `0` for `completionProvider.completionItem.labelDetailsSupport`"},
      {R"({"workspace":{"workspaceFolders":{"supported":"yes"}}})",
       R"(invalid type: string "yes" for `workspace.workspaceFolders.supported`)"},
      {R"({"workspace":{"workspaceFolders":{"changeNotifications":1}}})",
       "invalid type: integer `1` for `workspace.workspaceFolders.changeNotifications`"},
      {R"({"textDocumentSync":{"openClose":3}})",
       "invalid type: integer `3` for `textDocumentSync.openClose`"},
      {R"({"textDocumentSync":{"save":{"includeText":"no"}}})",
       R"(invalid type: string "no" for `textDocumentSync.save.includeText`)"},
      {R"({"renameProvider":{"prepareProvider":1}})",
       "invalid type: integer `1` for `renameProvider.prepareProvider`"},
      {R"({"signatureHelpProvider":{"triggerCharacters":[1]}})",
       "invalid type: integer `1` for `signatureHelpProvider.triggerCharacters[0]`"},
      {R"({"textDocumentSync":3})", "invalid value: integer `3` for `textDocumentSync`"},
      {R"({"textDocumentSync":{"change":-1}})",
       "invalid value: integer `-1` for `textDocumentSync.change`"},
      {R"({"semanticTokensProvider":{"full":true}})",
       "missing field `legend` in `semanticTokensProvider`"},
      {R"({"semanticTokensProvider":{"legend":{"tokenTypes":[]}}})",
       "missing field `tokenModifiers` in `semanticTokensProvider.legend`"},
      {R"({"executeCommandProvider":{"commands":null}})",
       "invalid type: null for `executeCommandProvider.commands`"},
      {R"({"diagnosticProvider":{"interFileDependencies":true}})",
       "missing field `workspaceDiagnostics` in `diagnosticProvider`"},
      {R"({"declarationProvider":{"documentSelector":[{"language":5}]}})",
       "invalid type: integer `5` for `declarationProvider.documentSelector[0].language`"},
      {R"({"declarationProvider":{"documentSelector":"*.c"}})",
       R"(invalid type: string "*.c" for `declarationProvider.documentSelector`)"},
      {R"({"inlayHintProvider":{"id":7}})", "invalid type: integer `7` for `inlayHintProvider.id`"},
      {R"({"workspace":{"fileOperations":{"didCreate":{"filters":[{"pattern":)"
       R"({"glob":"*","matches":"dir"}}]}}}})",
       R"(invalid value: string "dir" for `workspace.fileOperations.didCreate.filters[0].pattern.matches`)"},
      {R"({"notebookDocumentSync":{"notebookSelector":[{"cells":[{}]}]}})",
       "missing field `language` in `notebookDocumentSync.notebookSelector[0].cells[0]`"},
  };
  for (const auto& c : cases) {
    auto r = standard_capabilities(json::parse(c.input).value());
    ASSERT_FALSE(r) << c.input << " gave " << *r;
    EXPECT_EQ(r.error().message(), "failed to parse InitializeResult");
    EXPECT_EQ(r.error().cause, c.cause) << c.input;
  }
  // A value that is no object at all has no member path to name, so the cause states the expected
  // struct.
  auto not_object = standard_capabilities(json::Value(5));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().cause,
            "invalid type: integer `5`, expected struct ServerCapabilities");
}

TEST(LspClient, NestedCapabilitiesThatFitKeepTheirDeclaredShape) {
  struct Case {
    const char* input;
    const char* member;
    const char* expect;
  };
  // The counterpart of the refused cases: each input here fits its declared types. A record whose
  // members are all unknown is kept as an empty one, as `range` shows, and is not dropped.
  const Case cases[] = {
      // null where it is declared stays; an optional member given null is left out.
      {R"({"declarationProvider":{"id":"x","documentSelector":null}})", "declarationProvider",
       R"({"documentSelector":null,"id":"x"})"},
      {R"({"completionProvider":{"resolveProvider":null,"triggerCharacters":["."]}})",
       "completionProvider", R"({"triggerCharacters":["."]})"},
      // Records inside lists keep their declared members too.
      {R"({"colorProvider":{"documentSelector":["*.c",{"zz":1,"pattern":"**/*.h","language":"c"},)"
       R"({"notebook":{"notebookType":"j","x":0}}]}})",
       "colorProvider",
       R"({"documentSelector":["*.c",{"language":"c","pattern":"**/*.h"},)"
       R"({"notebook":{"notebookType":"j"}}]})"},
      {R"({"workspace":{"fileOperations":{"willRename":{"filters":[{"y":2,"pattern":)"
       R"({"options":{"ignoreCase":true,"x":1},"matches":"folder","glob":"**"},"scheme":"file"}]}}}})",
       "workspace",
       R"({"fileOperations":{"willRename":{"filters":[{"scheme":"file","pattern":)"
       R"({"glob":"**","matches":"folder","options":{"ignoreCase":true}}}]}}})"},
      {R"({"notebookDocumentSync":{"notebookSelector":[{"cells":[{"language":"python"}]}]}})",
       "notebookDocumentSync", R"({"notebookSelector":[{"cells":[{"language":"python"}]}]})"},
      {R"({"workspace":{"workspaceFolders":{"changeNotifications":"id"}}})", "workspace",
       R"({"workspaceFolders":{"changeNotifications":"id"}})"},
      {R"({"semanticTokensProvider":{"legend":{"tokenTypes":[],"tokenModifiers":[]},"range":{"x":1}}})",
       "semanticTokensProvider", R"({"legend":{"tokenTypes":[],"tokenModifiers":[]},"range":{}})"},
      {R"({"textDocumentSync":0})", "textDocumentSync", "0"},
  };
  for (const auto& c : cases) {
    auto r = standard_capabilities(json::parse(c.input).value());
    ASSERT_TRUE(r) << c.input << ": " << r.error().cause;
    EXPECT_NE(r->find("\"" + std::string(c.member) + "\":" + c.expect), std::string::npos)
        << c.input << " gave " << *r;
  }
}

// Hover over a real server's answer after didOpen.
void hover(const std::string& command, const std::string& language, const std::string& file,
           const std::string& text, int line, int character, const std::string& expect,
           const std::vector<std::string>& args = {}) {
  TempDir t;
  const auto path = t.path() / file;
  std::ofstream(path) << text;
  const std::string root = "file://" + t.path().string();
  const std::string uri = "file://" + path.string();
  auto c = LspClient::start(command, args, root);
  ASSERT_TRUE(c) << c.error().message();
  const auto hover_provider = json::parse((*c)->capabilities_json()).value()["hoverProvider"];
  // The protocol lets a server announce hover as a boolean or as an options record, and the
  // servers tested here may use either.
  EXPECT_TRUE(hover_provider == true || hover_provider.is_object()) << hover_provider;
  // Opening the document hands its text to the server. It has to precede the hover request, which
  // refers to the document by URI only.
  ASSERT_TRUE((*c)->send_notification(
      "textDocument/didOpen",
      json::Value::object(
          {{"textDocument",
            json::Value::object(
                {{"uri", uri}, {"languageId", language}, {"version", 1}, {"text", text}})}})));
  auto r = (*c)->send_request(
      "textDocument/hover",
      json::Value::object(
          {{"textDocument", json::Value::object({{"uri", uri}})},
           {"position", json::Value::object({{"line", line}, {"character", character}})}}));
  ASSERT_TRUE(r) << r.error().message();
  // Servers shape their hover contents differently, so the whole result is turned into text and
  // searched for the expected words.
  EXPECT_NE(json::to_string(*r).find(expect), std::string::npos) << json::to_string(*r);
  // -32601 is the JSON-RPC code for an unknown method. Only the start is compared, since the
  // wording after it is each server's own. The shutdown below also shows that an error answer
  // leaves the session usable.
  auto unknown = (*c)->send_request("tarn/noSuchMethod", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("LSP error -32601"))
      << unknown.error().message();
  const pid_t pid = (*c)->pid();
  EXPECT_TRUE((*c)->shutdown());
  c->reset();
  EXPECT_TRUE(gone(pid));
}

TEST(LspClient, ClangdHover) {
  hover(
      "clangd", "cpp", "main.cpp",
      "int add_numbers(int a, int b) { return a + b; }\nint main() { return add_numbers(1, 2); }\n",
      1, 22, "add_numbers");
}

TEST(LspClient, PylspHover) {
  hover("pylsp", "python", "m.py",
        "def add_numbers(a, b):\n    \"\"\"Adds two numbers.\"\"\"\n    return a + "
        "b\n\nadd_numbers(1, 2)\n",
        4, 3, "Adds two numbers");
}

// The npm servers, pinned in third_party/package.json, run on the machine's Node.
std::string npm_bin(const std::string& name) {
  // Four steps up from the data directory lead to the root of the tree. `lexically_normal` removes
  // them by text alone, so a link in `.bin` keeps its own name and is not resolved.
  return (std::filesystem::path(TARN_TEST_DATA_DIR) / "../../../../third_party/node_modules/.bin" /
          name)
      .lexically_normal()
      .string();
}

TEST(LspClient, TypescriptLanguageServerHover) {
  // `--stdio` makes the server speak over its standard input and output, the pipes the client
  // uses.
  hover(npm_bin("typescript-language-server"), "typescript", "main.ts",
        "/** Adds two numbers. */\nfunction addNumbers(a: number, b: number): number {\n"
        "  return a + b;\n}\naddNumbers(1, 2);\n",
        4, 3, "Adds two numbers", {"--stdio"});
}

TEST(LspClient, PyrightHover) {
  hover(
      npm_bin("pyright-langserver"), "python", "m.py",
      "def add_numbers(a: int, b: int) -> int:\n    \"\"\"Adds two numbers.\"\"\"\n    return a + "
      "b\n\nadd_numbers(1, 2)\n",
      4, 3, "Adds two numbers", {"--stdio"});
}

} // namespace
} // namespace tarn::lsp
