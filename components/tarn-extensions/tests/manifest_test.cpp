// The strict manifest reader: defaults, the id rule, and a table of malformed manifests with
// their exact texts and positions.
#include <gtest/gtest.h>

#include "tarn/extensions/discovered.hpp"
#include "tarn/extensions/manifest.hpp"

namespace tarn::extensions {
namespace {

// Feeds short JSON texts to the manifest reader and checks the fields or the exact error.
// ExtensionManifest::deserialize does the reading and leaves the id as written. parse_manifest
// builds on it: it fills in the id and puts its own line before an error. The last test goes the
// other way and compares the JSON text written for a DiscoveredExtension. The tests share no
// state.
TEST(Manifest, NameOnlyTakesEveryDefault) {
  auto m = ExtensionManifest::deserialize(R"({"name":"x"})");
  // GoogleTest evaluates the streamed message only when the check fails, so error() isn't called
  // on a successful result.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "x");
  // The reader leaves a missing id empty, and extension_id() works it out when asked;
  // parse_manifest is what stores it in the field.
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->display_name, "");
  EXPECT_EQ(m->version, "");
  EXPECT_FALSE(m->publisher);
  EXPECT_FALSE(m->main);
  EXPECT_FALSE(m->wasm_binary);
  EXPECT_EQ(m->kind, ExtensionKind::node);
  EXPECT_FALSE(m->builtin);
  EXPECT_TRUE(m->activation_events.empty());
  EXPECT_TRUE(m->contributes.commands.empty());
  EXPECT_TRUE(m->contributes.menus.is_null());
  EXPECT_FALSE(m->engines.vscode);
  EXPECT_EQ(m->extension_id(), "x");
}

// An id that isn't empty wins. Otherwise it is publisher, dot and name, where an empty publisher
// still counts as given and yields ".tool", while null counts as absent and yields "tool".
TEST(Manifest, IdRule) {
  struct Case {
    const char* json;
    const char* id;
  } cases[] = {
      {R"({"name":"tool","publisher":"acme"})", "acme.tool"},
      {R"({"name":"tool","publisher":""})", ".tool"},
      {R"({"name":"tool","publisher":null})", "tool"},
      {R"({"name":"tool","publisher":"acme","id":"Given.Id"})", "Given.Id"},
      {R"({"name":"tool","publisher":"acme","id":""})", "acme.tool"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.json);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->id, c.id) << c.json;
    EXPECT_EQ(m->extension_id(), c.id) << c.json;
  }
}

TEST(Manifest, ReadsTypedContributesAndKeepsJsonValues) {
  // The theme is written as an array, so its values go by position: label, uiTheme, path. The
  // "node" engine and the odd values of "iconThemes" and "terminal" must not make the reader fail.
  auto m = ExtensionManifest::deserialize(R"({
    "name": "x", "kind": "wasm", "engines": {"vscode": "^1.80.0", "node": ">=18"},
    "contributes": {
      "commands": [{"command": "a.run", "title": "Run", "icon": {"light": "l.svg"}}],
      "grammars": [{"scopeName": "source.x", "path": "x.json", "embeddedLanguages": {}}],
      "languages": [{"id": "x", "filenames": ["X"], "firstLine": "^#!"}],
      "themes": [["Dark", "vs-dark", "d.json"]],
      "menus": {"m": [1, {"b": null}]},
      "iconThemes": 7, "terminal": "anything"
    }})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, ExtensionKind::wasm);
  EXPECT_EQ(m->engines.vscode, "^1.80.0");
  ASSERT_EQ(m->contributes.commands.size(), 1u);
  EXPECT_EQ(m->contributes.commands[0].title, "Run");
  ASSERT_EQ(m->contributes.grammars.size(), 1u);
  EXPECT_FALSE(m->contributes.grammars[0].language);
  ASSERT_EQ(m->contributes.themes.size(), 1u);
  EXPECT_EQ(m->contributes.themes[0].ui_theme, "vs-dark");
  // Menus are kept as raw JSON, so the null inside the nested object has to survive.
  EXPECT_EQ(m->contributes.menus["m"][1]["b"], nullptr);
}

TEST(Manifest, KindObjectForm) {
  // A kind may also be an object whose one key names the variant, with null as its value.
  auto m = ExtensionManifest::deserialize(R"({"name":"x","kind":{"wasm":null}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, ExtensionKind::wasm);
}

TEST(Manifest, ArrayForm) {
  // Values are taken in field order and the missing tail gets defaults. The name comes second,
  // which is why an array of one element is refused in the table of malformed manifests.
  auto m = ExtensionManifest::deserialize(R"(["", "x", "X", "1.0.0"])");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->display_name, "X");
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->kind, ExtensionKind::node);
}

TEST(Manifest, MalformedManifestsFailWithExactTexts) {
  // Columns count from 1. Most errors point at the last character read: in {"name":null} the null
  // fills columns 9 to 12, and the error says 12. For "kind":null it is the first character of the
  // value, column 20. After a line break the count starts again, so one space on the second line
  // gives column 1.
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","contributes":{"menus":1,"menus":2}})",
       "duplicate field `menus` at line 1 column 44"},
      {R"({"name":"a","engines":{"vscode":"1","vscode":"2"}})",
       "duplicate field `vscode` at line 1 column 44"},
      {R"({"name":"a","kind":"WASM"})",
       "unknown variant `WASM`, expected `node` or `wasm` at line 1 column 25"},
      {R"({"name":"a","kind":null})", "expected value at line 1 column 20"},
      {R"({"name":"a","version":1})",
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"name":"a","builtin":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
      {R"({"name":"a","activationEvents":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 34"},
      {R"({"name":"a","activationEvents":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"name":"a","engines":null})",
       "invalid type: null, expected struct EngineRequirement at line 1 column 26"},
      {R"({"name":"a","contributes":{"keybindings":{}}})",
       "invalid type: map, expected a sequence at line 1 column 41"},
      {R"({"name":"a","contributes":{"themes":[{"label":"L","path":"p"}]}})",
       "missing field `uiTheme` at line 1 column 61"},
      {R"({"name":"a","contributes":{"languages":[{"id":"x","aliases":null}]}})",
       "invalid type: null, expected a sequence at line 1 column 64"},
      {R"(["x"])",
       "invalid length 1, expected struct ExtensionManifest with 17 elements at line 1 column 5"},
      {R"({"name":"a"} {})", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto m = ExtensionManifest::deserialize(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().message(), c.error) << c.json;
  }
}

TEST(Manifest, DepthLimitAppliesToReadValuesOnly) {
  const std::string deep_menus = R"({"name":"a","contributes":{"menus":)" + std::string(125, '[') +
                                 std::string(125, ']') + "}}";
  auto ok = ExtensionManifest::deserialize(deep_menus); // 2 + 125 = 127 levels
  EXPECT_TRUE(ok) << ok.error().message();
  // One bracket more makes 2 + 126 = 128 levels, the first depth that is refused.
  const std::string too_deep = R"({"name":"a","contributes":{"menus":)" + std::string(126, '[') +
                               std::string(126, ']') + "}}";
  auto bad = ExtensionManifest::deserialize(too_deep);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("recursion limit exceeded"));
  // The value of an unknown key is skipped and not built, and the depth limit doesn't apply to it:
  // 5000 levels pass.
  const std::string skipped =
      R"({"name":"a","unknown":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(ExtensionManifest::deserialize(skipped));
}

TEST(Manifest, ParseManifestWrapsTheReaderError) {
  auto m = parse_manifest("{}");
  ASSERT_FALSE(m);
  // outermost() gives the added line alone; message() joins it and the reader's error with a
  // colon.
  EXPECT_EQ(m.error().outermost(), "failed to parse extension manifest JSON");
  EXPECT_EQ(m.error().message(),
            "failed to parse extension manifest JSON: missing field `name` at line 1 column 2");
}

} // namespace
} // namespace tarn::extensions

namespace tarn::extensions {
namespace {

// The comparison covers the whole text, so the order of the keys counts too. Fields not set here
// must still be written: main and browser as null, builtin as false and contributesKeys as an
// empty array.
TEST(DiscoveredExtensionJson, FourteenKeysInDeclaredOrder) {
  DiscoveredExtension d;
  d.id = "acme.lint";
  d.publisher = "acme";
  d.name = "lint";
  d.display_name = "Lint";
  d.version = "1.0.0";
  d.path = "/x";
  d.kind = ExtensionKind::wasm;
  d.wasm_binary = "l.wasm";
  d.source = "user";
  d.activation_events = {"*"};
  EXPECT_EQ(json::to_json_string(d),
            R"({"id":"acme.lint","publisher":"acme","name":"lint","displayName":"Lint",)"
            R"("version":"1.0.0","path":"/x","kind":"wasm","main":null,"browser":null,)"
            R"("wasmBinary":"l.wasm","source":"user","builtin":false,"activationEvents":["*"],)"
            R"("contributesKeys":[]})");
}

} // namespace
} // namespace tarn::extensions
