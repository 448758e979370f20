// Language-feature commands of WebAssembly extensions in process: the exact reply bytes of the
// typed replies, the warnings of failed calls (captured from the log), and the JSON forms of
// ranges and locations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "../../tests/support/wasm_provider_guests.hpp"
#include "codecs/extension_wasm.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/dispatcher.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/log.hpp"

namespace tarn::app::commands {
// Declared here by hand, so namespace and signature must match the definition or the test does not
// link.
void register_extension_wasm(CommandTable& table, App& app);
}

namespace tarn::app {
namespace {

namespace guests = test::guests;

TEST(WasmJsonHelpers, RangeAndLocation) {
  const wasm::Range r{{2, 0}, {2, 4}};
  // Object keys come out in alphabetical order: "end" before "start" and "character" before
  // "line". The tests below compare replies as exact text and depend on this order.
  EXPECT_EQ(json::to_string(range_to_json(r)),
            R"({"end":{"character":4,"line":2},"start":{"character":0,"line":2}})");
  // 4294967295 is the largest unsigned 32-bit value; it must be written in full and not turn into
  // -1.
  EXPECT_EQ(
      json::to_string(location_to_json("file:///a", {{0, 4294967295u}, {1, 0}})),
      R"({"range":{"end":{"character":0,"line":1},"start":{"character":4294967295,"line":0}},"uri":"file:///a"})");
}

// The ok flag tells which of the two responder callbacks ran; the text is the reply or the error
// message.
struct Answer {
  bool ok = false;
  std::string text;
};

// An application with the WebAssembly module registered; calls are dispatched as the web view's
// would be, and warnings of the module are captured.
class WasmProvidersInProcess : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. The sources are put together by source(), as in
  // load(), so the guests prepared here have exactly the text that the tests build.
  static void SetUpTestSuite() {
    wasm::testing::prebuild_components({{source(guests::kAlpha), wasm::testing::world_wit()},
                                        {source(guests::kBeta), wasm::testing::world_wit()},
                                        {source(guests::kTrapper), wasm::testing::world_wit()},
                                        {source(guests::kGamma), wasm::testing::world_wit()}});
  }
  // The prelude goes first, so that the body can use what it declares.
  static std::string source(const char* body) { return std::string(guests::kPrelude) + body; }

  WasmProvidersInProcess() {
    commands::register_extension_wasm(table_, app_);
    char tmpl[] = "/tmp/tarn-wasm-providers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The sink keeps a raw pointer to the fixture, which is why the destructor takes it away
    // first.
    log::set_sink([this](const log::Record& r) {
      // Lower and higher levels are dropped. Records of other targets are kept, with the target
      // put in front, so a test that expects no warnings also notices those of other modules.
      if (r.level != log::Level::warn)
        return;
      std::lock_guard lock(mu_);
      warnings_.push_back(std::string(r.target) + " | " + std::string(r.message));
    });
  }
  ~WasmProvidersInProcess() override {
    // The sink goes before the members it writes to are destroyed. The destructor body runs ahead
    // of their destruction.
    log::set_sink({});
    std::filesystem::remove_all(dir_);
  }

  // Turns the callback-style dispatch into a plain call: it hands over the command and waits up to
  // 60 seconds for one of the two callbacks. The arguments must be valid JSON, because the parsed
  // value is used right after the check.
  Answer call(const std::string& cmd, const std::string& args_json) {
    auto payload = json::parse(args_json);
    EXPECT_TRUE(payload.has_value());
    // The callbacks hold these locals by reference, so the answer has to arrive before this
    // function returns, hence the wait at the end.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> got;
    desktop::IncomingCall in;
    in.command = cmd;
    in.payload = *payload;
    // The position decides the meaning: the first callback takes a reply, the second an error.
    in.responder = {[&](std::string t) {
                      std::lock_guard lock(mu);
                      got = Answer{true, std::move(t)};
                      cv.notify_all();
                    },
                    [&](std::string t) {
                      std::lock_guard lock(mu);
                      got = Answer{false, std::move(t)};
                      cv.notify_all();
                    }};
    EXPECT_TRUE(dispatch(app_, table_, std::move(in)));
    std::unique_lock lock(mu);
    // The predicate looks at the stored answer, so a reply that came before the wait began is not
    // missed, and a spurious wake-up does not end the wait.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); }));
    return got.value_or(Answer{false, "no answer"});
  }

  // Goes through the load command, as the web view's calls would, and not straight to the runtime.
  // The file is named after the id, so one body can be loaded under several ids, and the
  // comparison with Node finds the files by the same rule.
  void load(const std::string& id, const char* body) {
    auto bytes = wasm::testing::build_component(source(body));
    auto path = dir_ / (id + ".wasm");
    wasm::testing::write_bytes(path, bytes);
    // The JSON is put together by hand, so neither the id nor the path may contain characters that
    // need escaping.
    auto r = call("wasm_load_extension",
                  R"({"extensionId":")" + id + R"(","wasmPath":")" + path.string() + "\"}");
    ASSERT_TRUE(r.ok) << r.text;
  }

  // Empties the list as it returns it, so each check covers the calls made since the previous one.
  std::vector<std::string> take_warnings() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, {});
  }

  // Declared before app_, which is built from a reference to it; members are destroyed in reverse
  // order, so the backend also outlives the application.
  std::unique_ptr<desktop::Backend> backend_ = desktop::make_headless_backend();
  App app_{*backend_};
  CommandTable table_;
  std::filesystem::path dir_;
  // Guards warnings_, which the sink fills and take_warnings() empties.
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// Bare arguments for the commands ending in "_all", which ask the loaded extensions in turn.
constexpr const char* kDocPos =
    R"({"uri":"file:///w/a.rs","languageId":"rust","version":1,"line":2,"character":3})";
constexpr const char* kDoc = R"({"uri":"file:///w/a.rs","languageId":"rust","version":1})";
// Arguments for the commands that address one extension: the same document and position as
// kDocPos, with the id added, inside a "params" object.
std::string params(const std::string& id) {
  return R"({"params":{"extensionId":")" + id +
         R"(","uri":"file:///w/a.rs","languageId":"rust","version":1,"line":2,"character":3}})";
}
// Matches the "target | " form that the fixture's sink writes in front of each message.
constexpr std::string_view kTarget = "tarn_lib::commands::extension_wasm | ";

// Each warning is "<prefix><id>: <runtime text>"; the runtime's text is checked to be there.
void expect_warnings(const std::vector<std::string>& got,
                     const std::vector<std::string>& prefixes) {
  // The sizes are compared first, so an extra or missing warning fails here and the loop can index
  // both lists.
  ASSERT_EQ(got.size(), prefixes.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].starts_with(std::string(kTarget) + prefixes[i])) << got[i];
    // Something must follow the prefix, while its wording is left open.
    EXPECT_GT(got[i].size(), kTarget.size() + prefixes[i].size()) << got[i];
  }
}

TEST_F(WasmProvidersInProcess, ExecuteCommandResultErrorAndTrap) {
  load("alpha", guests::kAlpha);
  load("beta", guests::kBeta);
  load("trap", guests::kTrapper);
  // "alpha" answers, "beta" returns an error and "trap" traps. The command as a whole still
  // succeeds, and the two failures become warnings in load order. The argument string is passed on
  // unparsed, so alpha's result is "done:" and the same text.
  auto r = call("wasm_execute_command_all", R"({"commandId":"go","args":"{\"x\":1}"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"([{"extensionId":"alpha","result":"done:{\"x\":1}"}])");
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 2u) << ::testing::PrintToString(w);
  // An error returned by the guest has a fixed text and is compared in full; the trap below is
  // matched by its beginning, because the rest comes from the runtime.
  EXPECT_EQ(w[0], std::string(kTarget) + "[wasm] execute_command error from beta: unknown command");
  EXPECT_TRUE(
      w[1].starts_with(std::string(kTarget) + "[wasm] execute_command trap from trap: wasm trap: "))
      << w[1];
}

TEST_F(WasmProvidersInProcess, LoggedAndSilentFailures) {
  // The failing extension is loaded before the working one. The calls must succeed anyway, so its
  // failure does not end the round.
  load("trap", guests::kTrapper);
  load("alpha", guests::kAlpha);
  struct Case {
    std::string cmd, args, prefix; // empty prefix: dropped without a record
  };
  // Formatting takes tab options in place of a position, so it needs arguments of its own.
  const std::string formatting =
      R"({"uri":"u","languageId":"l","version":1,"tabSize":2,"insertSpaces":false})";
  const std::vector<Case> cases = {
      {"wasm_provide_definition_all", kDocPos, "WASM definition error from trap: "},
      {"wasm_provide_document_symbols_all", kDoc, "WASM document symbols error from trap: "},
      {"wasm_provide_hover_all", kDocPos, "WASM hover error from trap: "},
      {"wasm_provide_completion_all", kDocPos, "WASM completion error from trap: "},
      {"wasm_provide_formatting_all", formatting, "WASM formatting error from trap: "},
      {"wasm_provide_declaration_all", kDocPos, ""},
      {"wasm_provide_semantic_tokens_all", kDoc, ""},
      {"wasm_provide_signature_help_all", kDocPos, ""},
      {"wasm_provide_document_colors_all", kDoc, ""},
  };
  for (auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_TRUE(r.ok) << c.cmd << ": " << r.text;
    // Taken inside the loop, so that the warnings of one command are not counted for the next.
    auto w = take_warnings();
    if (c.prefix.empty())
      EXPECT_TRUE(w.empty()) << c.cmd << ": " << ::testing::PrintToString(w);
    else
      expect_warnings(w, {c.prefix});
  }
  // The second call meets the trapped store: still a failure, still logged.
  EXPECT_TRUE(call("wasm_provide_definition_all", kDocPos).ok);
  expect_warnings(take_warnings(), {"WASM definition error from trap: "});
}

TEST_F(WasmProvidersInProcess, TypedReplyBytes) {
  // "beta" is loaded first, so a reply that starts with alpha's content is not simply the first
  // extension's answer.
  load("beta", guests::kBeta);
  load("alpha", guests::kAlpha);
  // The merged reply puts "0" in front of the sort text and falls back on the label if there is
  // none: "b" becomes "0b", and the missing one of "abc" becomes "0abc". Alpha alone reports a
  // complete list, as the next check shows, so the true flag comes in through the merge with beta.
  EXPECT_EQ(
      call("wasm_provide_completion_all", kDocPos).text,
      R"j({"items":[{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":"0abc"},{"detail":"d","documentation":"doc","filterText":"f","insertText":"def()","kind":3,"label":"def","sortText":"0b"}],"isIncomplete":true})j");
  // Asked alone, alpha's items keep their own sort text: null stays null and "b" stays "b".
  EXPECT_EQ(
      call("wasm_provide_completion", params("alpha")).text,
      R"j({"items":[{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":null},{"detail":"d","documentation":"doc","filterText":"f","insertText":"def()","kind":3,"label":"def","sortText":"b"}],"isIncomplete":false})j");
  // Beta's hover is empty, as the next check shows, so the merged command passes over it and gives
  // alpha's, although beta was loaded first.
  EXPECT_EQ(
      call("wasm_provide_hover_all", kDocPos).text,
      R"({"contents":["alpha hover"],"range":{"end":{"character":4,"line":2},"start":{"character":0,"line":2}}})");
  // Asked directly, an empty hover is a normal reply with no contents and a null range, not an
  // error.
  EXPECT_EQ(call("wasm_provide_hover", params("beta")).text, R"({"contents":[],"range":null})");
  EXPECT_EQ(
      call("wasm_get_extension_metadata", R"({"extensionId":"alpha"})").text,
      R"({"activationEvents":["onLanguage:rust","*"],"commands":[{"id":"alpha.run","title":"Run \"it\""}],"displayName":"Alpha","id":"alpha","languages":["rust"],"name":"alpha","publisher":"tests","semanticTokensLegend":{"tokenModifiers":["static"],"tokenTypes":["keyword","type"]},"version":"1.2.3"})");
  // The kind 4000000000 is beyond the signed 32-bit range, so it must travel as an unsigned
  // number. It is passed on without a check against known kinds.
  EXPECT_EQ(
      call("wasm_provide_document_symbols", params("alpha")).text,
      R"([{"detail":null,"kind":4000000000,"name":"main","range":{"end":{"character":1,"line":9},"start":{"character":0,"line":0}},"selectionRange":{"end":{"character":7,"line":0},"start":{"character":3,"line":0}}}])");
  EXPECT_TRUE(take_warnings().empty());
}

// The remaining features, from two copies of one extension: concatenating commands give both
// copies' items, first-answer commands the first copy's answer.
TEST_F(WasmProvidersInProcess, RemainingFeatureShapes) {
  load("g1", guests::kGamma);
  load("g2", guests::kGamma);
  // Expected reply of a concatenating command: the items of g1, then those of g2. The inner text
  // may hold several items separated by commas, so two items become four in the order 1, 2, 1, 2.
  auto twice = [](const std::string& inner) { return "[" + inner + "," + inner + "]"; };
  // Pieces without braces, to be joined with further members into one object per case.
  const std::string doc = R"("uri":"u","languageId":"l","version":7)";
  const std::string range = R"("startLine":0,"startCharacter":1,"endLine":2,"endCharacter":3)";
  struct Case {
    std::string cmd, args, want;
  };
  const std::vector<Case> cases = {
      {"wasm_provide_signature_help_all", kDocPos,
       R"j({"activeParameter":1,"activeSignature":0,"signatures":[{"documentation":null,"label":"f(a, b)","parameters":[{"label":"a"},{"label":"b"}]}]})j"},
      {"wasm_provide_rename_all",
       R"({"uri":"u","languageId":"l","version":7,"line":1,"character":0,"newName":"nn"})",
       R"({"edits":[{"edits":[{"newText":"nn","range":{"end":{"character":3,"line":1},"start":{"character":0,"line":1}}}],"uri":"file:///r.rs"}]})"},
      {"wasm_provide_range_formatting_all",
       "{" + doc + "," + range + R"(,"tabSize":4,"insertSpaces":true})",
       R"([{"newText":"4 spaces","range":{"end":{"character":3,"line":2},"start":{"character":1,"line":0}}}])"},
      // Both answer an empty list: nothing counts.
      {"wasm_provide_formatting_all", "{" + doc + R"(,"tabSize":4,"insertSpaces":true})", "[]"},
      {"wasm_provide_code_actions_all", "{" + doc + "," + range + "}",
       twice(
           R"({"isPreferred":true,"kind":"quickfix","title":"Fix"},{"isPreferred":false,"kind":null,"title":"no diagnostics"})")},
      {"wasm_provide_code_lenses_all", "{" + doc + "}",
       twice(
           R"({"command":{"id":"run","title":"Run"},"range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}},{"command":{"id":null,"title":null},"range":{"end":{"character":1,"line":2},"start":{"character":0,"line":2}}})")},
      {"wasm_provide_inlay_hints_all", "{" + doc + "," + range + "}",
       twice(
           R"({"kind":1,"label":": i32","paddingLeft":true,"paddingRight":false,"position":{"character":9,"line":3}},{"kind":null,"label":"","paddingLeft":false,"paddingRight":true,"position":{"character":0,"line":4}})")},
      {"wasm_provide_folding_ranges_all", "{" + doc + "}",
       twice(R"({"endLine":5,"kind":null,"startLine":1},{"endLine":9,"kind":2,"startLine":7})")},
      {"wasm_provide_selection_ranges_all", "{" + doc + R"(,"positions":[[3,0],[3,7]]})",
       twice(
           R"({"range":{"end":{"character":1,"line":3},"start":{"character":0,"line":3}}},{"range":{"end":{"character":8,"line":3},"start":{"character":7,"line":3}}})")},
      {"wasm_provide_selection_ranges_all", "{" + doc + R"(,"positions":[]})", "[]"},
      {"wasm_provide_document_links_all", "{" + doc + "}",
       twice(
           R"({"range":{"end":{"character":5,"line":0},"start":{"character":1,"line":0}},"target":"https://example.org/"},{"range":{"end":{"character":5,"line":1},"start":{"character":1,"line":1}},"target":null})")},
      {"wasm_provide_document_highlights_all", kDocPos,
       twice(
           R"({"kind":4000000000,"range":{"end":{"character":5,"line":2},"start":{"character":3,"line":2}}})")},
      {"wasm_provide_workspace_symbols_all", R"({"query":"needle"})",
       twice(
           R"({"detail":"ws","kind":12,"name":"needle","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}},"selectionRange":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}})")},
  };
  for (auto& c : cases) {
    auto r = call(c.cmd, c.args);
    EXPECT_TRUE(r.ok) << c.cmd << ": " << r.text;
    EXPECT_EQ(r.text, c.want) << c.cmd << " " << c.args;
  }
  EXPECT_TRUE(take_warnings().empty());
}

// The same components under jco on Node, with the reference harness applying the merge rules:
// every reply is the same text, byte for byte (failure texts: the same beginning).
TEST_F(WasmProvidersInProcess, MatchesTheNodeReference) {
  // The order is part of the test, because merged replies depend on the load order. The failing
  // extension stands between the two others.
  const std::vector<std::pair<std::string, const char*>> exts = {
      {"beta", guests::kBeta}, {"trap", guests::kTrapper}, {"alpha", guests::kAlpha}};
  json::Array ext_list;
  for (auto& [id, body] : exts) {
    load(id, body);
    // The path must follow the naming in load(), so that both sides run the same component file.
    ext_list.push_back(json::Object{{"id", id}, {"path", (dir_ / (id + ".wasm")).string()}});
  }
  // Merged commands come first, then calls to single extensions, among them one that traps and an
  // id that is not loaded, so failure replies are compared as well. Both sides go through the list
  // in the same order, which matters because a trap can affect later calls to that extension.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"wasm_provide_definition_all", kDocPos},
      {"wasm_provide_declaration_all", kDocPos},
      {"wasm_provide_document_symbols_all", kDoc},
      {"wasm_provide_document_colors_all", kDoc},
      {"wasm_provide_hover_all", kDocPos},
      {"wasm_provide_semantic_tokens_all", kDoc},
      {"wasm_provide_completion_all", kDocPos},
      {"wasm_execute_command_all", R"({"commandId":"go","args":"[1,\"two\"]"})"},
      {"wasm_provide_completion", params("alpha")},
      {"wasm_provide_completion", params("beta")},
      {"wasm_provide_completion", params("trap")},
      {"wasm_provide_hover", params("beta")},
      {"wasm_provide_references", params("alpha")},
      {"wasm_provide_references", params("nobody")},
      {"wasm_get_extension_metadata", R"({"extensionId":"alpha"})"},
      {"wasm_get_extension_metadata", R"({"extensionId":"beta"})"},
      {"wasm_get_extension_metadata", R"({"extensionId":"trap"})"},
  };
  json::Array call_list;
  // The argument texts are constants and must be valid JSON, since the parsed value is used
  // without a check.
  for (auto& [cmd, args] : calls)
    call_list.push_back(json::Object{{"command", cmd}, {"args", *json::parse(args)}});
  const auto work = dir_ / "oracle";
  std::filesystem::create_directories(work);
  // The temporary stream closes at the end of the statement, so the request is fully written
  // before node starts.
  std::ofstream(dir_ / "request.json")
      << json::to_string(json::Object{{"extensions", ext_list}, {"calls", call_list}});
  const auto root = std::filesystem::path(TARN_SOURCE_DIR);
  // Error output joins the replies: if the script fails, its message is shown with the failure,
  // and stray lines upset the line count checked below.
  const std::string cmd = "node " + (root / "tests/support/wasm_provider_oracle.mjs").string() +
                          " " + (root / "third_party/node_modules").string() + " " + work.string() +
                          " " + (dir_ / "request.json").string() + " 2>&1";
  std::vector<std::string> lines;
  {
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p))
      out += buf;
    // pclose waits for the script and returns its exit status; anything but 0 ends the test with
    // the collected output as the message.
    ASSERT_EQ(::pclose(p), 0) << out;
    // Setting this environment variable prints the reference replies, which helps when a
    // comparison fails.
    if (std::getenv("TARN_SHOW_ORACLE"))
      std::cout << out;
    std::istringstream in(out);
    // One line is one reply, which works because JSON text writes line breaks inside strings as
    // escapes.
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  // Line i must belong to call i, so the counts have to agree before the loop pairs them.
  ASSERT_EQ(lines.size(), calls.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto got = call(calls[i].first, calls[i].second);
    const std::string& want = lines[i];
    if (want.starts_with("ok ")) {
      EXPECT_TRUE(got.ok) << calls[i].first << ": " << got.text;
      EXPECT_EQ(got.text, want.substr(3)) << calls[i].first << " " << calls[i].second;
    } else {
      EXPECT_FALSE(got.ok) << calls[i].first << ": " << got.text;
      EXPECT_TRUE(got.text.starts_with(want.substr(4))) << got.text << " / " << want;
    }
  }
}

} // namespace
} // namespace tarn::app
