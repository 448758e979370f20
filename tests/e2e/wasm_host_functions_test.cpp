// Host functions of WebAssembly extensions through the headless driver: generated extensions run
// scripted host imports while activating and answer the transcript as their activation error, so
// the load command's answer carries what the imports answered; argument faults make activation
// trap with the canonical-ABI text.
#include <gtest/gtest.h>

// Stands before the includes so that the headers below see it; TARN_SOURCE_DIR must be a string
// literal, since the two are joined by literal concatenation.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-extension-wasm/tests/host_function_guests.hpp"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Flattens both outcomes into one string for comparison: an empty list gives "ok:[]", while an
// error stays as it is, without a prefix.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// Escapes quotes and backslashes only, so {"a":1} becomes "{\"a\":1}"; a line break in s would go
// through raw and break the generated C.
std::string c_literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s)
    out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// A group guest whose activate runs the (command, args) scenarios, ";" between transcripts, and
// answers them as its error.
std::string activating(const char* group,
                       const std::vector<std::pair<std::string, std::string>>& scenarios) {
  // The result record is static because its address is returned and must outlive the call; out_len
  // starts at 0 so the answer holds only this run's text.
  std::string c = std::string(extension_wasm::testing::kGuestPrelude) + group +
                  "\nvoid* tx_activate(void) {\n  static Str3 r;\n  out_len = 0;\n";
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    auto& [command, args] = scenarios[i];
    // Goes before every scenario but the first, so three scenarios give two separators and a
    // single one gives none.
    if (i)
      c += "  say(\";\");\n";
    // The lengths are those of the unescaped strings, which is what the C literals hold at run
    // time: "{}" passes 2, and a quote counts once though it is written as two characters.
    c += "  run(" + c_literal(command) + ", " + std::to_string(command.size()) + ", " +
         c_literal(args) + ", " + std::to_string(args.size()) + ");\n";
  }
  // Discriminant 1 picks the error case, so even a transcript full of ok answers makes the load
  // fail and carries the text out.
  c += "  r.disc = 1; r.p = out; r.n = out_len;\n  return &r;\n}\n";
  return c;
}

class WasmHostFunctions : public ::testing::Test {
protected:
  // The id also names the file, so loads under different ids in one test keep separate components.
  // The bytes are copied by range because a wasm binary contains zero bytes.
  std::string load(const std::string& id, const std::string& source) {
    auto bytes = wasm::testing::build_component(source);
    auto path = dir_.path() / (id + ".wasm");
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return answer(d_.call("wasm_load_extension",
                          Value::object({{"extensionId", id}, {"wasmPath", path.string()}})));
  }
  // gtest builds a new fixture for each test, so extensions loaded in one test are not seen by
  // another.
  Driver d_;
  TempDir dir_;
};

TEST_F(WasmHostFunctions, AnswersThroughGeneratedExtensions) {
  using extension_wasm::testing::kWindowGuest;
  // Expected twice in the languages answer, before and after the three numbered results.
  const std::string nine = "plaintext typescript javascript rust python go css html json";
  struct Case {
    std::string id;
    std::string source;
    std::string want;
  } cases[] = {
      {"window", activating(kWindowGuest, {{"status", ""}, {"window", ""}, {"pick", ""}}),
       "1,2,3;focused=1,open=0:1;2:A*some(first),C*none|0|0"},
      {"tasks",
       activating(extension_wasm::testing::kTasksDebugGuest, {{"tasks", ""}, {"debug", ""}}),
       "ok(1),ok(2),ok(0),ok,0,0;ok(1),ok(2),ok(3),ok(0),ok,ok,ok,0,ok,ok"},
      {"scm",
       activating(extension_wasm::testing::kProgressScmGuest, {{"scm", ""}, {"progress", ""}}),
       "ok(1),ok(2),[],[],ok;progress"},
      {"decorations", activating(extension_wasm::testing::kDecorationsGuest, {{"decorations", ""}}),
       "1,2,3,ok,ok"},
      {"languages", activating(extension_wasm::testing::kLanguagesGuest, {{"languages", ""}}),
       nine + ",ok(1),ok(2),ok(3)," + nine + ",ok,none,ok,ok,none"},
      {"commands",
       activating(extension_wasm::testing::kCommandsGuest,
                  {{"exec:__tarn.tsserver", "{}"}, {"exec:foo", "{}"}, {"built-in", "x"}}),
       "err(tsserver: missing command field);err(command not implemented: foo);ok({})"},
  };
  std::vector<std::pair<std::string, std::string>> builds;
  for (auto& c : cases)
    builds.emplace_back(c.source, wasm::testing::world_wit());
  // Takes the table's components as one batch before the first load; the env and scm2 guests below
  // are built by load alone.
  wasm::testing::prebuild_components(builds);
  for (auto& c : cases)
    EXPECT_EQ(load(c.id, c.source), "extension " + c.id + " returned error: " + c.want) << c.id;

  auto env = load("env", activating(extension_wasm::testing::kEnvGuest, {{"env", ""}}));
  // Only the start is pinned; the whole answer is printed on failure.
  EXPECT_TRUE(env.starts_with("extension env returned error: TARN|en|")) << env;
  // A fresh extension counts from 1 again.
  EXPECT_EQ(load("scm2", activating(extension_wasm::testing::kProgressScmGuest, {{"scm", ""}})),
            "extension scm2 returned error: ok(1),ok(2),[],[],ok");
}

TEST_F(WasmHostFunctions, ArgumentFaultsTrap) {
  struct Case {
    std::string id;
    std::string source;
    std::string trap;
  } cases[] = {
      {"state", activating(extension_wasm::testing::kProgressScmGuest, {{"bad-state", ""}}),
       "unexpected discriminant: 12"},
      {"align", activating(extension_wasm::testing::kDecorationsGuest, {{"bad-align", ""}}),
       "pointer not aligned"},
  };
  for (auto& c : cases) {
    auto r = load(c.id, c.source);
    // A trap is reported with this prefix instead of "returned error", as the guest never gets to
    // return its transcript.
    EXPECT_TRUE(r.starts_with("activate failed for " + c.id + ": ")) << r;
    EXPECT_NE(r.find(c.trap), std::string::npos) << r;
  }
  // Neither failed activation leaves its extension in the list.
  EXPECT_EQ(answer(d_.call("wasm_list_extensions")), "ok:[]");
}

} // namespace
} // namespace tarn::test
