// Language-server commands through the headless driver: the default table's views, a real clangd
// session (start, request, stop), the not-found and start failures, notifications forwarded as
// "lsp-notification" before the answer of the request that read them, and a stop while a request
// is in flight.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// The tests start language servers through the core, exchange requests with them and stop them,
// comparing answers as text. A start returns a server id, which the later request and stop calls
// must carry until the stop removes it from the list. The real clangd covers the ordinary session,
// while a Python script, given a mode and a log path as arguments, plays servers with chosen
// behaviour: sending a notification, holding back an answer or declaring odd capabilities. This
// helper prefixes successes with "ok:" and leaves errors bare, so expected error texts are written
// exactly as the core words them.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// The start command takes its fields inside one "args" object, whereas the request and stop
// commands take theirs at the top level.
Value start_args(Value args) {
  return Value::object({{"args", std::move(args)}});
}

TEST(LspCommands, DefaultTableViews) {
  Driver d;
  auto langs = d.call("lsp_get_supported_languages");
  ASSERT_TRUE(langs) << langs.error();
  // Comparing the whole text also pins the order of the languages and, below, of the servers. The
  // seven languages belong to five servers, since clangd serves c and cpp and one server handles
  // both javascript and typescript.
  EXPECT_EQ(json::to_string(*langs),
            R"(["c","cpp","go","javascript","python","rust","typescript"])");
  auto reg = d.call("lsp_get_server_registry");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(
      json::to_string(*reg),
      R"([{"args":[],"command":"clangd","languages":["c","cpp"],"name":"clangd"},)"
      R"({"args":[],"command":"gopls","languages":["go"],"name":"gopls"},)"
      R"({"args":["--stdio"],"command":"typescript-language-server",)"
      R"("languages":["javascript","typescript"],"name":"typescript-language-server"},)"
      R"({"args":[],"command":"pylsp","languages":["python"],"name":"pylsp"},)"
      R"({"args":[],"command":"rust-analyzer","languages":["rust"],"name":"rust-analyzer"}])");
}

TEST(LspCommands, ClangdSession) {
  Driver d;
  TempDir ws;
  const std::string root = "file://" + ws.path().string();
  // Four starts that must fail come first: a language missing from the table, neither language nor
  // command, a program that does not exist, and no rootUri. An explicit command needs no language,
  // so the third gets as far as spawning.
  EXPECT_EQ(answer(d.call("lsp_start_server",
                          start_args(Value::object({{"languageId", "java"}, {"rootUri", root}})))),
            "no language server registered for 'java'");
  EXPECT_EQ(answer(d.call("lsp_start_server", start_args(Value::object({{"rootUri", root}})))),
            "either command or languageId must be provided");
  EXPECT_EQ(answer(d.call("lsp_start_server",
                          start_args(Value::object(
                              {{"command", "tarn-no-such-server"}, {"rootUri", root}})))),
            "failed to spawn language server: tarn-no-such-server");
  EXPECT_EQ(answer(d.call("lsp_start_server", start_args(Value::object({{"languageId", "c"}})))),
            "invalid args `args` for command `lsp_start_server`: missing field `rootUri`");

  auto started = d.call("lsp_start_server",
                        start_args(Value::object({{"languageId", "cpp"}, {"rootUri", root}})));
  ASSERT_TRUE(started) << started.error();
  // The first successful start gets id 1, so the failed starts above used up no ids.
  EXPECT_EQ((*started)["serverId"], 1);
  // A reference into the answer, so "started" has to stay alive and unchanged while it is used.
  const auto& caps = (*started)["capabilities"];
  EXPECT_EQ(caps["hoverProvider"], true);
  // Capabilities are passed on in a declared shape rather than as the server sent them:
  // astProvider, a clangd extension, is left out, while inlineValueProvider is present with a null
  // value.
  EXPECT_FALSE(caps.contains("astProvider"));
  EXPECT_TRUE(caps.contains("inlineValueProvider"));
  EXPECT_TRUE(caps["inlineValueProvider"].is_null());

  EXPECT_EQ(answer(d.call("lsp_list_servers")), "ok:[1]");
  // An error answered by the server itself is handed on with its JSON-RPC code, -32601 for an
  // unknown method. The next check differs in that no server with id 42 exists, so the core has to
  // produce that error.
  EXPECT_EQ(answer(d.call("lsp_send_request",
                          Value::object({{"serverId", 1}, {"method", "tarn/noSuchMethod"}}))),
            "LSP error -32601: method not found");
  EXPECT_EQ(answer(d.call("lsp_send_request", Value::object({{"serverId", 42}, {"method", "x"}}))),
            "LSP server 42 not found");
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", 1}}))), "ok:null");
  // The first stop removed the id, so stopping again is an error rather than a silent success.
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", 1}}))),
            "LSP server 1 not found");
  EXPECT_EQ(answer(d.call("lsp_list_servers")), "ok:[]");
}

TEST(LspCommands, NotificationsArriveBeforeTheAnswer) {
  Driver d;
  TempDir t;
  const std::string fake =
      std::string(TARN_SOURCE_DIR) + "/components/tarn-lsp/tests/data/fake_server.py";
  // Giving a command with its own arguments bypasses the default table. The rootUri "work" is no
  // URL, and the start is still expected to succeed.
  auto started = d.call(
      "lsp_start_server",
      start_args(Value::object({{"command", "/usr/bin/python3"},
                                {"args", Value::array({fake, "notify", (t / "log").string()})},
                                {"rootUri", "work"}})));
  ASSERT_TRUE(started) << started.error();
  const auto id = (*started)["serverId"];
  auto r = d.call("lsp_send_request",
                  Value::object({{"serverId", id}, {"method", "echo"}, {"params", 5}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value(5));
  // Without this flag the loop would pass when no notification had arrived at all.
  bool seen = false;
  // The events are looked at once, without waiting, because a notification read before the answer
  // must already have been forwarded by the time the call returns.
  for (const auto& e : d.events())
    if (e.name == "lsp-notification") {
      // The core adds the server's id to the forwarded message, so a listener can tell which
      // server sent it. A notification without params is expected to carry null.
      EXPECT_EQ(json::to_string(e.payload),
                R"({"method":"window/logMessage","params":null,"serverId":)" + json::to_string(id) +
                    "}");
      seen = true;
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", id}}))), "ok:null");
}

// A stop while a request is in flight answers at once without a shutdown exchange; the request
// still gets its answer, and the server ends once it has.
TEST(LspCommands, StopDuringARequestLetsItFinish) {
  Driver d;
  TempDir t;
  const std::string fake =
      std::string(TARN_SOURCE_DIR) + "/components/tarn-lsp/tests/data/fake_server.py";
  const auto log = t / "log";
  auto started =
      d.call("lsp_start_server",
             start_args(Value::object({{"command", "/usr/bin/python3"},
                                       {"args", Value::array({fake, "normal", log.string()})},
                                       {"rootUri", "work"}})));
  ASSERT_TRUE(started) << started.error();
  const auto id = (*started)["serverId"];
  // The process id is asked for while the server is idle, as it will be held up by the gate
  // request later and is needed to watch the process after its id has left the list.
  auto server = d.call("lsp_send_request", Value::object({{"serverId", id}, {"method", "pid"}}));
  ASSERT_TRUE(server) << server.error();
  const pid_t pid = static_cast<pid_t>(server->get<std::int64_t>());
  // The server answers once the gate file exists, which it does only after the stop's answer.
  const auto gate = t / "gate";
  // Sent without waiting for the answer, which cannot come before the gate file is written; a
  // blocking call here would never reach the stop.
  const auto pending = d.send(
      "lsp_send_request", Value::object({{"serverId", id},
                                         {"method", "gate"},
                                         {"params", Value::object({{"file", gate.string()}})}}));
  // The log shows when the server has received the request. Without this wait the stop could be
  // handled while nothing was in flight, and the test would exercise the ordinary stop instead.
  ASSERT_TRUE(eventually([&] { return read_file(log).find("\"gate\"") != std::string::npos; }));
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", id}}))), "ok:null");
  // The server leaves the list as soon as it is stopped, although its process is still running.
  EXPECT_EQ(answer(d.call("lsp_list_servers")), "ok:[]");
  // Read before the gate is opened, since the server may end at any time afterwards. A state of 0
  // is used here for a process that is gone, and Z is a zombie, which has ended but has not been
  // reaped.
  const char state = proc_state(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the server ended before its request";
  // The file is empty because its existence alone releases the server.
  write_file(gate, "");
  EXPECT_EQ(answer(d.wait_answer(pending)), "ok:{\"file\":\"" + gate.string() + "\"}");
  // By the time the held request is answered, the server must not have logged a shutdown message.
  EXPECT_EQ(read_file(log).find("shutdown"), std::string::npos);
  // Its last request done, the server goes.
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; }));
}

// A server whose initialize answer gives a declared capability a value of another type fails the
// start; one whose values fit is started and answered with them in their declared shape.
TEST(LspCommands, CapabilitiesOfTheWrongTypeFailTheStart) {
  Driver d;
  TempDir t;
  const std::string fake =
      std::string(TARN_SOURCE_DIR) + "/components/tarn-lsp/tests/data/fake_server.py";
  // The capabilities travel as JSON text in the script's last argument, so each call can make the
  // server declare something different.
  auto start = [&](const std::string& caps) {
    return d.call("lsp_start_server",
                  start_args(Value::object(
                      {{"command", "/usr/bin/python3"},
                       {"args", Value::array({fake, "caps", (t / "log").string(), caps})},
                       {"rootUri", "work"}})));
  };
  // Each row breaks one nested value: a string for a list, a string or a number for a boolean,
  // and, in the last, a list of the right kind whose element is a number, which shows that
  // elements are checked too.
  const char* wrong[] = {
      R"({"completionProvider":{"triggerCharacters":"."}})",
      R"({"completionProvider":{"resolveProvider":"yes"}})",
      R"({"workspace":{"workspaceFolders":{"supported":"yes"}}})",
      R"({"textDocumentSync":{"openClose":3}})",
      R"({"renameProvider":{"prepareProvider":1}})",
      R"({"signatureHelpProvider":{"triggerCharacters":[1]}})",
  };
  for (const char* caps : wrong)
    EXPECT_EQ(answer(start(caps)), "failed to parse InitializeResult") << caps;
  // A failed start must not leave a half-started server in the list.
  EXPECT_EQ(answer(d.call("lsp_list_servers")), "ok:[]");

  // The undeclared key "zz" does not fail the start. It is dropped from the answer, while
  // resolveProvider, triggerCharacters and prepareProvider come back unchanged.
  auto started = start(R"({"completionProvider":{"zz":0,"resolveProvider":true,)"
                       R"("triggerCharacters":["."]},"renameProvider":{"prepareProvider":true}})");
  ASSERT_TRUE(started) << started.error();
  const auto& caps = (*started)["capabilities"];
  EXPECT_EQ(json::to_string(caps["completionProvider"]),
            R"({"resolveProvider":true,"triggerCharacters":["."]})");
  EXPECT_EQ(json::to_string(caps["renameProvider"]), R"({"prepareProvider":true})");
  EXPECT_EQ(
      answer(d.call("lsp_stop_server", Value::object({{"serverId", (*started)["serverId"]}}))),
      "ok:null");
}

// The argument record is read from the text the page wrote, so a key given twice is seen.
TEST(LspCommands, StartArgumentsAreReadAsWritten) {
  Driver d;
  struct Case {
    const char* args;
    const char* answer;
  };
  // A repeated declared key is an error even when its second value is null. A list is also read as
  // the record, so the five-element row fails for its surplus and not for being a list, whereas
  // null is refused as the wrong type.
  const Case cases[] = {
      {R"({"args":{"command":"nope-ls","rootUri":"file:///a","rootUri":"file:///b"}})",
       "invalid args `args` for command `lsp_start_server`: duplicate field `rootUri`"},
      {R"({"args":{"command":"nope-ls","command":null,"rootUri":"w"}})",
       "invalid args `args` for command `lsp_start_server`: duplicate field `command`"},
      {R"({"args":{"rootUri":"w","command":5}})",
       "invalid args `args` for command `lsp_start_server`: invalid type: integer `5`, expected a "
       "string"},
      {R"({"args":["x","nope-ls",null,"w","extra"]})",
       "invalid args `args` for command `lsp_start_server`: trailing characters"},
      {R"({"args":null})",
       "invalid args `args` for command `lsp_start_server`: invalid type: null, expected struct "
       "LspStartArgs"},
      // Undeclared keys may repeat; the start then goes on.
      {R"({"args":{"x":1,"x":2,"command":"nope-ls","rootUri":"w"}})",
       "failed to spawn language server: nope-ls"},
  };
  // The arguments are sent as raw text, because building a JSON object from them first would merge
  // the repeated keys. The command "nope-ls" is meant not to exist, so even accepted arguments end
  // in a spawn failure and no server needs stopping.
  for (const auto& c : cases)
    EXPECT_EQ(answer(d.call_text("lsp_start_server", c.args)), c.answer) << c.args;
}

} // namespace
} // namespace tarn::test
