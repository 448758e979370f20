// Language-feature, completion, metadata and forwarding commands of WebAssembly extensions
// through the headless driver, with generated extensions (visited in load order).
#include <gtest/gtest.h>

// Runs WebAssembly extension commands end to end: each test starts a driver, loads small generated
// guests into it, calls commands by name and compares the reply as one line of text. Load order
// matters, since it fixes which answer comes first in merged lists and which one wins where a
// single answer is taken. Commands ending in "_all" ask the loaded extensions and pass over one
// that fails, while the forms taking "params" ask one extension and report its failure. The path
// macro stands before the guest_build.hpp include so that the header sees it.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "driver.hpp"
#include "tarn/json/write.hpp"
#include "wasm_provider_guests.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Folds success and failure into one string, so a test can pin either with a single comparison.
// The "ok:" prefix keeps a null reply ("ok:null") apart from an error text, which is returned
// bare.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

class WasmProviders : public ::testing::Test {
protected:
  // Googletest runs this once, before the first test of the suite. The sources are composed by the
  // same source() that load() uses, so both hand over identical text for a guest.
  static void SetUpTestSuite() {
    wasm::testing::prebuild_components({{source(guests::kAlpha), wasm::testing::world_wit()},
                                        {source(guests::kBeta), wasm::testing::world_wit()},
                                        {source(guests::kTrapper), wasm::testing::world_wit()},
                                        {source(guests::kLooper), wasm::testing::world_wit()}});
  }
  // An empty body is allowed and gives an extension made of the prelude alone; the Metadata test
  // loads one as "stub".
  static std::string source(const char* body) { return std::string(guests::kPrelude) + body; }

  // Builds the guest, writes it to "<id>.wasm" and registers it under that id. The ASSERT only
  // leaves this helper, not the calling test, so after a failed load the test goes on and its
  // later checks fail too.
  void load(Driver& d, const std::string& id, const char* body) {
    auto bytes = wasm::testing::build_component(source(body));
    auto path = dir_.path() / (id + ".wasm");
    // The iterator pair carries the full length, so zero bytes in the binary do not cut it short.
    write_file(path, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(answer(d.call("wasm_load_extension",
                            Value::object({{"extensionId", id}, {"wasmPath", path.string()}}))),
              "ok:null");
  }

  // New for each test, because googletest builds a fresh fixture. A Driver local to the test body
  // is destroyed before this member, so the .wasm files outlive the driver that loaded them.
  TempDir dir_;
};

// Arguments for the position-based "_all" commands, with the keys at the top level; the forms for
// one extension need params() instead.
Value doc_pos() {
  return Value::object({{"uri", "file:///w/a.rs"},
                        {"languageId", "rust"},
                        {"version", 1},
                        {"line", 2},
                        {"character", 3}});
}
Value doc() {
  return Value::object({{"uri", "file:///w/a.rs"}, {"languageId", "rust"}, {"version", 1}});
}
// Returns v with the keys of more added; a key present in both takes the value from more. v is a
// copy, so a shared base such as dp in NothingLoaded stays unchanged. more has to be an object.
Value with(Value v, const Value& more) {
  for (auto& [k, x] : more.items())
    v[k] = x;
  return v;
}
// Wraps the fields in a single "params" argument. Further arguments, such as the formatting keys,
// go beside "params" and not inside it.
Value params(const std::string& id) {
  return Value::object({{"params", Value::object({{"extensionId", id},
                                                  {"uri", "file:///w/a.rs"},
                                                  {"languageId", "rust"},
                                                  {"version", 1},
                                                  {"line", 2},
                                                  {"character", 3}})}});
}
// The range is passed as four flat keys, not as nested start and end objects like those in the
// replies.
Value range_keys() {
  return Value::object(
      {{"startLine", 0}, {"startCharacter", 0}, {"endLine", 1}, {"endCharacter", 0}});
}
Value formatting_keys() {
  return Value::object({{"tabSize", 4}, {"insertSpaces", true}});
}

// With no extension to ask, "_all" commands still succeed with an empty result, while commands
// naming an extension fail.
TEST_F(WasmProviders, NothingLoaded) {
  Driver d;
  const Value dp = doc_pos();
  // Commands that merge answers into a list: nothing to merge gives an empty list, never null.
  const std::vector<std::pair<std::string, Value>> empty_lists = {
      {"wasm_execute_command_all", Value::object({{"commandId", "c"}, {"args", "{}"}})},
      {"wasm_provide_definition_all", dp},
      {"wasm_provide_declaration_all", dp},
      {"wasm_provide_implementation_all", dp},
      {"wasm_provide_type_definition_all", dp},
      {"wasm_provide_document_highlights_all", dp},
      {"wasm_provide_document_symbols_all", doc()},
      {"wasm_provide_workspace_symbols_all", Value::object({{"query", ""}})},
      {"wasm_provide_document_links_all", doc()},
      {"wasm_provide_formatting_all", with(doc(), formatting_keys())},
      {"wasm_provide_range_formatting_all", with(with(doc(), range_keys()), formatting_keys())},
      {"wasm_provide_code_actions_all", with(doc(), range_keys())},
      {"wasm_provide_code_lenses_all", doc()},
      {"wasm_provide_inlay_hints_all", with(doc(), range_keys())},
      {"wasm_provide_document_colors_all", doc()},
      {"wasm_provide_folding_ranges_all", doc()},
      {"wasm_provide_selection_ranges_all",
       with(doc(), Value::object({{"positions", Value::array()}}))},
  };
  for (auto& [cmd, args] : empty_lists)
    EXPECT_EQ(answer(d.call(cmd, args)), "ok:[]") << cmd;
  // Commands that give one object: no answer gives null. Completion belongs here although it
  // merges items, because its reply is an object around the list.
  const std::vector<std::pair<std::string, Value>> nulls = {
      {"wasm_provide_hover_all", dp},
      {"wasm_provide_completion_all", dp},
      {"wasm_provide_signature_help_all", dp},
      {"wasm_provide_rename_all", with(dp, Value::object({{"newName", "n"}}))},
      {"wasm_provide_semantic_tokens_all", doc()},
  };
  for (auto& [cmd, args] : nulls)
    EXPECT_EQ(answer(d.call(cmd, args)), "ok:null") << cmd;
  for (const char* cmd :
       {"wasm_provide_definition", "wasm_provide_references", "wasm_provide_document_symbols",
        "wasm_provide_hover", "wasm_provide_completion"})
    EXPECT_EQ(answer(d.call(cmd, params("x"))), "extension not loaded: x") << cmd;
  // The formatting keys are complete, so the missing extension is the only thing left to report.
  EXPECT_EQ(answer(d.call("wasm_provide_formatting", with(params("x"), formatting_keys()))),
            "extension not loaded: x");
  EXPECT_EQ(answer(d.call("wasm_get_extension_metadata", Value::object({{"extensionId", "x"}}))),
            "extension not loaded: x");
  // Forwarding with nothing loaded answers null.
  EXPECT_EQ(answer(d.call("wasm_on_document_saved", with(doc(), Value::object({{"reason", 1}})))),
            "ok:null");
  // Closing a document that was never synced is not an error.
  EXPECT_EQ(answer(d.call("wasm_close_document", Value::object({{"uri", "never"}}))), "ok:null");
}

// Arguments are rejected even though nothing is loaded: the same driver state gives empty results
// for well-formed calls in NothingLoaded.
TEST_F(WasmProviders, ArgumentRejections) {
  Driver d;
  // Two keys are taken out, yet the error names only uri: decoding stops at the first missing key.
  auto no_uri = doc_pos();
  no_uri.erase("uri");
  no_uri.erase("languageId");
  EXPECT_EQ(answer(d.call("wasm_provide_hover_all", no_uri)),
            "invalid args `uri` for command `wasm_provide_hover_all`: command "
            "wasm_provide_hover_all missing required key uri");
  auto no_version = doc_pos();
  no_version.erase("version");
  EXPECT_EQ(answer(d.call("wasm_provide_definition_all", no_version)),
            "invalid args `version` for command `wasm_provide_definition_all`: command "
            "wasm_provide_definition_all missing required key version");
  // Only the prefix naming the argument and command is checked here; the cause after it is left
  // open.
  auto negative = doc_pos();
  negative["line"] = -1;
  EXPECT_TRUE(answer(d.call("wasm_provide_definition_all", negative))
                  .starts_with("invalid args `line` for command `wasm_provide_definition_all`: "));
  auto too_big = doc_pos();
  // 4294967296 is 2^32, one more than the largest u32 (4294967295), so it must be refused and not
  // wrap to 0.
  too_big["character"] = 4294967296ull;
  EXPECT_TRUE(answer(d.call("wasm_provide_hover_all", too_big))
                  .starts_with("invalid args `character` for command `wasm_provide_hover_all`: "));

  const std::string positions = "invalid args `positions` for command "
                                "`wasm_provide_selection_ranges_all`: ";
  // Each position must be an array of exactly two u32 values, so [3,0,1] fails on length and
  // {"line":3,"character":0} on shape. A whole number out of range is an "invalid value" (-1),
  // while 1.5 is an "invalid type". The last case replaces the outer list itself with an object.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::array({Value::array({3, 0, 1})}), "invalid length 3, expected a tuple of size 2"},
      {Value::array({Value::array({3})}), "invalid length 1, expected a tuple of size 2"},
      {Value::array({Value::object({{"line", 3}, {"character", 0}})}),
       "invalid type: map, expected a tuple of size 2"},
      {Value::array({Value::array({-1, 0})}), "invalid value: integer `-1`, expected u32"},
      {Value::array({Value::array({1.5, 0})}), "invalid type: floating point `1.5`, expected u32"},
      {Value::array({Value::array({0, 4294967296ull})}),
       "invalid value: integer `4294967296`, expected u32"},
      {Value::object(), "invalid type: map, expected a sequence"},
  };
  for (auto& [value, cause] : cases)
    EXPECT_EQ(answer(d.call("wasm_provide_selection_ranges_all",
                            with(doc(), Value::object({{"positions", value}})))),
              positions + cause)
        << json::to_string(value);
  // An absent key has its own cause text, unlike a key present with the wrong shape.
  EXPECT_EQ(answer(d.call("wasm_provide_selection_ranges_all", doc())),
            positions + "command wasm_provide_selection_ranges_all missing required key positions");
  // A struct may also be written as an array of its fields in order, so one element is a length
  // error against six fields, not a type error.
  EXPECT_EQ(answer(d.call("wasm_provide_hover", Value::object({{"params", Value::array({"x"})}}))),
            "invalid args `params` for command `wasm_provide_hover`: invalid length 1, expected "
            "struct WasmProviderParams with 6 elements");
  // The six-element array form is accepted.
  EXPECT_EQ(answer(d.call("wasm_provide_hover",
                          Value::object({{"params", Value::array({"x", "u", "l", 1, 2, 3})}}))),
            "extension not loaded: x");
}

// The trapping guest is loaded between the other two, so beta's answer also proves that the visit
// goes on after a trap.
TEST_F(WasmProviders, NavigationAndSymbols) {
  Driver d;
  load(d, "alpha", guests::kAlpha);
  load(d, "trap", guests::kTrapper);
  load(d, "beta", guests::kBeta);
  // The numbers 1 to 8 in the first two locations are all different, so a swap of line and
  // character, or of start and end, would show.
  const std::string a =
      R"({"range":{"end":{"character":4,"line":3},"start":{"character":2,"line":1}},"uri":"file:///a.rs"})";
  const std::string b =
      R"({"range":{"end":{"character":8,"line":7},"start":{"character":6,"line":5}},"uri":"file:///b.rs"})";
  const std::string c =
      R"({"range":{"end":{"character":10,"line":9},"start":{"character":9,"line":9}},"uri":"file:///c.rs"})";
  // Two answers concatenate in visiting order; the trapping extension is left out.
  EXPECT_EQ(answer(d.call("wasm_provide_definition_all", doc_pos())),
            "ok:[" + a + "," + b + "," + c + "]");
  // The next command asks it again (its store now refuses at once).
  EXPECT_EQ(answer(d.call("wasm_provide_declaration_all", doc_pos())), "ok:[]");
  // The form for one extension returns beta's location alone, without alpha's two.
  EXPECT_EQ(answer(d.call("wasm_provide_definition", params("beta"))), "ok:[" + c + "]");
  // The end character is the largest u32; it has to arrive unchanged and not as -1.
  EXPECT_EQ(
      answer(d.call("wasm_provide_references", params("alpha"))),
      R"(ok:[{"range":{"end":{"character":4294967295,"line":0},"start":{"character":0,"line":0}},"uri":"file:///ref.rs"}])");
  EXPECT_EQ(answer(d.call("wasm_provide_references", params("beta"))), "ok:[]");
  // A trap that the "_all" form leaves out becomes an error here, with the operation named in
  // front.
  auto trapped = answer(d.call("wasm_provide_references", params("trap")));
  EXPECT_TRUE(trapped.starts_with("references call failed: ")) << trapped;
  EXPECT_TRUE(answer(d.call("wasm_provide_definition", params("trap")))
                  .starts_with("definition call failed: "));

  // The kind 4000000000 is above 2147483647, so passing it through a signed 32-bit integer would
  // turn it negative.
  const std::string symbol =
      R"({"detail":null,"kind":4000000000,"name":"main","range":{"end":{"character":1,"line":9},"start":{"character":0,"line":0}},"selectionRange":{"end":{"character":7,"line":0},"start":{"character":3,"line":0}}})";
  EXPECT_EQ(answer(d.call("wasm_provide_document_symbols_all", doc())), "ok:[" + symbol + "]");
  EXPECT_EQ(answer(d.call("wasm_provide_document_symbols", params("alpha"))),
            "ok:[" + symbol + "]");
}

// beta is loaded first here, the reverse of NavigationAndSymbols, so that its empty answers are
// met before alpha's.
TEST_F(WasmProviders, HoverCompletionTokensColours) {
  Driver d;
  load(d, "beta", guests::kBeta);
  load(d, "alpha", guests::kAlpha);
  // beta's hover has no contents: passed over; alpha's is taken.
  const std::string hover =
      R"({"contents":["alpha hover"],"range":{"end":{"character":4,"line":2},"start":{"character":0,"line":2}}})";
  EXPECT_EQ(answer(d.call("wasm_provide_hover_all", doc_pos())), "ok:" + hover);
  // Asked directly, beta's empty hover is returned as it is; only the merged form passes over it.
  EXPECT_EQ(answer(d.call("wasm_provide_hover", params("beta"))),
            R"(ok:{"contents":[],"range":null})");

  // beta: no items, incomplete; alpha: two items, complete. (The driver re-reads replies as
  // generic values, so the typed key order is checked by the in-process tests.)
  EXPECT_EQ(
      answer(d.call("wasm_provide_completion_all", doc_pos())),
      R"j(ok:{"isIncomplete":true,"items":[{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":"0abc"},{"detail":"d","documentation":"doc","filterText":"f","insertText":"def()","kind":3,"label":"def","sortText":"0b"}]})j");
  // Sort texts arrive here as the extension gave them: null and "b". The merged reply above has
  // "0abc" and "0b" for the same items, so the "0" is added in merging and an unset sort text is
  // filled in. The merged reply is also incomplete because beta's part is.
  EXPECT_EQ(
      answer(d.call("wasm_provide_completion", params("alpha"))),
      R"j(ok:{"isIncomplete":false,"items":[{"detail":null,"documentation":null,"filterText":null,"insertText":"abc","kind":null,"label":"abc","sortText":null},{"detail":"d","documentation":"doc","filterText":"f","insertText":"def()","kind":3,"label":"def","sortText":"b"}]})j");
  EXPECT_EQ(answer(d.call("wasm_provide_completion", params("beta"))),
            R"(ok:{"isIncomplete":true,"items":[]})");

  // beta is visited first here: its tokens win.
  EXPECT_EQ(answer(d.call("wasm_provide_semantic_tokens_all", doc())),
            R"(ok:{"data":[1,2,3],"resultId":"r1"})");

  // Null channels leave the colour in the list; the entry is not dropped. 0.5 and 0.25 are exact
  // in binary, so their text has no rounding digits.
  EXPECT_EQ(
      answer(d.call("wasm_provide_document_colors_all", doc())),
      R"(ok:[{"color":{"alpha":1.0,"blue":0.0,"green":0.5,"red":1.0},"range":{"end":{"character":7,"line":0},"start":{"character":0,"line":0}}},{"color":{"alpha":null,"blue":0.25,"green":null,"red":null},"range":{"end":{"character":7,"line":1},"start":{"character":0,"line":1}}}])");
}

// Unlike hover, an empty semantic tokens answer counts as an answer: the trap is passed over,
// alpha's empty data is taken, and beta's [1,2,3] is not used.
TEST_F(WasmProviders, FirstSemanticTokensAnswerWinsEvenWhenEmpty) {
  Driver d;
  load(d, "trap", guests::kTrapper);
  load(d, "alpha", guests::kAlpha);
  load(d, "beta", guests::kBeta);
  EXPECT_EQ(answer(d.call("wasm_provide_semantic_tokens_all", doc())),
            R"(ok:{"data":[],"resultId":null})");
}

TEST_F(WasmProviders, Metadata) {
  Driver d;
  load(d, "alpha", guests::kAlpha);
  load(d, "trap", guests::kTrapper);
  // The prelude alone, to show what metadata looks like when the guest fills in nothing.
  load(d, "stub", "");
  const Value id_alpha = Value::object({{"extensionId", "alpha"}});
  EXPECT_EQ(
      answer(d.call("wasm_get_extension_metadata", id_alpha)),
      R"(ok:{"activationEvents":["onLanguage:rust","*"],"commands":[{"id":"alpha.run","title":"Run \"it\""}],"displayName":"Alpha","id":"alpha","languages":["rust"],"name":"alpha","publisher":"tests","semanticTokensLegend":{"tokenModifiers":["static"],"tokenTypes":["keyword","type"]},"version":"1.2.3"})");
  // "ID" is a marker that expect() swaps for the extension's id. The search is case-sensitive, so
  // it skips the key "id" and finds the value.
  const std::string empty =
      R"({"activationEvents":[],"commands":[],"displayName":"","id":"ID","languages":[],"name":"","publisher":"","semanticTokensLegend":null,"version":""})";
  // The id in the reply is the one given at load time: it is filled in even for "trap", where no
  // getter succeeds.
  auto expect = [&](const std::string& id) {
    auto e = empty;
    e.replace(e.find("ID"), 2, id);
    return "ok:" + e;
  };
  // Every getter fails (the first traps, the rest meet the trapped store).
  EXPECT_EQ(answer(d.call("wasm_get_extension_metadata", Value::object({{"extensionId", "trap"}}))),
            expect("trap"));
  // The zero answers of a stub: empty texts and lists, no legend.
  EXPECT_EQ(answer(d.call("wasm_get_extension_metadata", Value::object({{"extensionId", "stub"}}))),
            expect("stub"));
}

// Documents and folders are held on the host's side, so an extension loaded later starts with the
// current state, and later changes reach it as they happen.
TEST_F(WasmProviders, SyncCloseFoldersAndEvents) {
  Driver d;
  auto sync = [&](const std::string& uri, const std::string& text) {
    return answer(d.call("wasm_sync_document",
                         Value::object({{"uri", uri}, {"languageId", "rust"}, {"text", text}})));
  };
  // The argument text goes to the guest as plain text, not as JSON. The replies below hold one
  // entry for alpha and none for the trapping guest.
  auto run = [&](const std::string& id, const std::string& args) {
    return answer(
        d.call("wasm_execute_command_all", Value::object({{"commandId", id}, {"args", args}})));
  };
  // Synced before the load: the extension starts with the two remaining documents.
  EXPECT_EQ(sync("file:///w/one.rs", "one"), "ok:null");
  EXPECT_EQ(sync("file:///w/two.rs", "two"), "ok:null");
  EXPECT_EQ(sync("untitled:3", "three"), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_close_document", Value::object({{"uri", "file:///w/two.rs"}}))),
            "ok:null");
  // The folder list keeps its order and its duplicate: alpha later reports "/w,/x,/w".
  EXPECT_EQ(answer(d.call("wasm_sync_workspace_folders",
                          Value::object({{"folders", Value::array({"/w", "/x", "/w"})}}))),
            "ok:null");
  load(d, "trap", guests::kTrapper);
  load(d, "alpha", guests::kAlpha);
  EXPECT_EQ(run("doc", "file:///w/one.rs"), R"(ok:[{"extensionId":"alpha","result":"one"}])");
  EXPECT_EQ(run("doc", "file:///w/two.rs"), R"(ok:[{"extensionId":"alpha","result":"<none>"}])");
  EXPECT_EQ(run("doc", "untitled:3"), R"(ok:[{"extensionId":"alpha","result":"three"}])");
  EXPECT_EQ(run("folders", ""), R"(ok:[{"extensionId":"alpha","result":"/w,/x,/w"}])");

  // Sync and close after the load reach the loaded extension; a second sync replaces the text.
  EXPECT_EQ(sync("file:///w/one.rs", "one v2"), "ok:null");
  EXPECT_EQ(run("doc", "file:///w/one.rs"), R"(ok:[{"extensionId":"alpha","result":"one v2"}])");
  EXPECT_EQ(answer(d.call("wasm_close_document", Value::object({{"uri", "file:///w/one.rs"}}))),
            "ok:null");
  EXPECT_EQ(run("doc", "file:///w/one.rs"), R"(ok:[{"extensionId":"alpha","result":"<none>"}])");
  EXPECT_EQ(
      answer(d.call("wasm_sync_workspace_folders", Value::object({{"folders", Value::array()}}))),
      "ok:null");
  // An empty list replaces the former folders; it does not mean "no change".
  EXPECT_EQ(run("folders", ""), R"(ok:[{"extensionId":"alpha","result":""}])");

  // Events: the trapping extension (visited first) never keeps alpha from its event.
  EXPECT_EQ(answer(d.call("wasm_on_document_opened", doc())), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_on_document_changed", doc())), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_on_document_saved", with(doc(), Value::object({{"reason", 2}})))),
            "ok:null");
  // Answers null like the other events, but the event log checked below has no entry for it.
  EXPECT_EQ(answer(d.call("wasm_on_document_closed", doc())), "ok:null");
  EXPECT_EQ(answer(d.call("wasm_on_configuration_changed", Value::object({{"section", "ed"}}))),
            "ok:null");
  EXPECT_EQ(
      answer(d.call("wasm_on_active_editor_changed", Value::object({{"uri", "file:///w/a.rs"}}))),
      "ok:null");
  EXPECT_EQ(run("active", ""), R"(ok:[{"extensionId":"alpha","result":"file:///w/a.rs"}])");
  // A null uri means no active editor and clears the one set before.
  EXPECT_EQ(answer(d.call("wasm_on_active_editor_changed", Value::object({{"uri", nullptr}}))),
            "ok:null");
  EXPECT_EQ(run("active", ""), R"(ok:[{"extensionId":"alpha","result":"<none>"}])");
  // Leaving the key out does the same as null, hence the two "active=-" entries in the log below.
  EXPECT_EQ(answer(d.call("wasm_on_active_editor_changed", Value::object())), "ok:null");
  EXPECT_EQ(
      run("events", ""),
      R"(ok:[{"extensionId":"alpha","result":"opened=file:///w/a.rs;changed=0;saved=2;config=ed;active=file:///w/a.rs;active=-;active=-;"}])");
  // The save reason, unlike the editor uri, has no default and must be given.
  EXPECT_EQ(answer(d.call("wasm_on_document_saved", doc())),
            "invalid args `reason` for command `wasm_on_document_saved`: command "
            "wasm_on_document_saved missing required key reason");
}

// A looping extension is cut off by the call limit; the others still answer.
TEST_F(WasmProviders, LoopingExtensionIsCutOff) {
  // The limit is handed over in the driver's environment, so it has to be set before the driver
  // starts. It bounds the wait for the looping guest to about two seconds.
  Driver d(DriverOptions{.env = {{"TARN_WASM_CALL_LIMIT_MS", "2000"}}});
  // Loaded first, so the loop is visited before beta, and beta's answer shows that the command
  // carried on after the cut-off.
  load(d, "loop", guests::kLooper);
  load(d, "beta", guests::kBeta);
  EXPECT_EQ(
      answer(d.call("wasm_provide_definition_all", doc_pos())),
      R"(ok:[{"range":{"end":{"character":10,"line":9},"start":{"character":9,"line":9}},"uri":"file:///c.rs"}])");
  // Being cut off does not unload an extension: "loop" is still listed, in load order.
  EXPECT_EQ(answer(d.call("wasm_list_extensions")), R"(ok:["loop","beta"])");
}

} // namespace
} // namespace tarn::test
