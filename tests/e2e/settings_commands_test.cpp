// The settings commands through the headless driver: JSONC parse and edit, layers, scopes and
// the merged view.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

// Sends settings commands to a headless Driver and checks the JSON or the error text that comes
// back. args turns a literal into command arguments and dereferences the parse result unchecked,
// so the literal must be valid JSON. ok and err unwrap an answer and record a failure if it went
// the other way. The first tests edit JSONC text passed in with the call; the later ones fill the
// user and workspace layers held by the driver, where each call builds on the state left by those
// before it.
json::Value args(std::string_view text) {
  return *json::parse(text);
}

// A failed call is recorded with its message and gives an empty string, so the test goes on and
// the comparison around it fails too.
std::string ok(const std::expected<json::Value, std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? json::to_string(*r) : "";
}
std::string err(const std::expected<json::Value, std::string>& r) {
  EXPECT_FALSE(r.has_value()) << (r ? json::to_string(*r) : "");
  return r ? "" : r.error();
}

TEST(SettingsCommands, ParseJsonc) {
  Driver d;
  // Comments and trailing commas are dropped, and the members come back sorted by key.
  EXPECT_EQ(ok(d.call("settings_parse_jsonc", args(R"({"input":"{\"b\":1,/*c*/\"a\":[1,2,],}"})"))),
            R"({"a":[1,2],"b":1})");
  // The \n is a JSON escape, so the command gets a real line break that ends the leading comment.
  // The // inside the string value is plain text and must survive.
  EXPECT_EQ(
      ok(d.call("settings_parse_jsonc",
                args(R"({"input":"// lead\n{\"x\": \"é//not a comment\", /* */ \"n\": -0.5}"})"))),
      R"({"n":-0.5,"x":"é//not a comment"})");
  EXPECT_EQ(err(d.call("settings_parse_jsonc", args(R"({"input":""})"))), "failed to parse JSONC");
  EXPECT_EQ(err(d.call("settings_parse_jsonc", args(R"({"input":"/* a /* b */ c */ 1"})"))),
            "failed to parse JSONC");
  EXPECT_EQ(err(d.call("settings_parse_jsonc", args("{}"))),
            "invalid args `input` for command `settings_parse_jsonc`: command settings_parse_jsonc "
            "missing required key input");
  EXPECT_EQ(err(d.call("settings_parse_jsonc", args(R"({"input":5})"))),
            "invalid args `input` for command `settings_parse_jsonc`: invalid type: integer `5`, "
            "expected a string");
}

TEST(SettingsCommands, ModifyJsoncKeepsEverythingElse) {
  Driver d;
  // editor.tabSize occurs twice, nested with 4 and at the top with 2, so an edit that ignores the
  // path would change the wrong one. Comments and trailing commas sit next to the edited places to
  // show whether they are kept.
  const std::string input = "// User settings\n"
                            "{\n"
                            "  /* font */ \"editor.fontSize\": 14, // size\n"
                            "  \"[python]\": {\n"
                            "    \"editor.tabSize\": 4 /* py */\n"
                            "  },\n"
                            "  \"editor.tabSize\": 2,\n"
                            "  \"files.exclude\": {\n"
                            "    \"**/.git\": true, // keep\n"
                            "  },\n"
                            "}\n";
  // Each call sends the same untouched input, so the edits below don't build on each other.
  const auto modify = [&](const json::Value& path, const json::Value& value) {
    json::Value a = json::Object{};
    a["input"] = input;
    a["path"] = path;
    a["value"] = value;
    return d.call("settings_modify_jsonc", a);
  };
  auto top = modify(json::Value::array({"editor.tabSize"}), json::Value(8));
  ASSERT_TRUE(top) << top.error();
  std::string want = input;
  // 19 is the length of the quoted key (16), the colon and space (2) and the digit (1). Searching
  // with the value 2 skips the nested key that comes first.
  want.replace(want.find("\"editor.tabSize\": 2"), 19, "\"editor.tabSize\": 8");
  EXPECT_EQ(top->get<std::string>(), want);

  auto nested = modify(json::Value::array({"[python]", "editor.tabSize"}), json::Value(3));
  ASSERT_TRUE(nested) << nested.error();
  want = input;
  want.replace(want.find("\"editor.tabSize\": 4"), 19, "\"editor.tabSize\": 3");
  EXPECT_EQ(nested->get<std::string>(), want);

  // Replacing a whole object writes the new value compactly with sorted keys, and the comment
  // inside the old object goes with it.
  auto object =
      modify(json::Value::array({"files.exclude"}), *json::parse(R"({"b":false,"a":1.5})"));
  ASSERT_TRUE(object) << object.error();
  want = input;
  const auto at = want.find("{\n    \"**/.git\"");
  // The replaced span runs from the opening brace up to and including the first closing brace
  // after it.
  want.replace(at, want.find('}', at) + 1 - at, R"({"a":1.5,"b":false})");
  EXPECT_EQ(object->get<std::string>(), want);

  auto inserted =
      modify(json::Value::array({"[python]", "editor.insertSpaces"}), json::Value(true));
  ASSERT_TRUE(inserted) << inserted.error();
  want = input;
  // A length of 0 makes this a pure insertion: the new member goes straight after the value 4,
  // before the comment that follows it, and takes the indent of its neighbour.
  want.replace(want.find(" /* py */"), 0, ",\n    \"editor.insertSpaces\": true");
  EXPECT_EQ(inserted->get<std::string>(), want);

  // The path leads through the number 14, which can't hold members; the message names the element
  // that could not be reached.
  EXPECT_EQ(err(modify(json::Value::array({"editor.fontSize", "x"}), json::Value(1))),
            "path element 'x' is not an object");
  // An empty path replaces the whole document, so the input isn't parsed and "not json" is
  // accepted. The result is printed with two spaces of indent; the outer to_string is there
  // because ok returns the answer as a quoted JSON string.
  EXPECT_EQ(ok(d.call("settings_modify_jsonc",
                      args(R"({"input":"not json","path":[],"value":{"b":[1],"a":null}})"))),
            json::to_string(json::Value("{\n  \"a\": null,\n  \"b\": [\n    1\n  ]\n}")));
  // With a path that isn't empty the input has to parse.
  EXPECT_EQ(err(d.call("settings_modify_jsonc", args(R"({"input":"{","path":["a"],"value":1})"))),
            "failed to parse JSONC");
  EXPECT_EQ(err(d.call("settings_modify_jsonc", args(R"({"input":"{}","path":["a"]})"))),
            "invalid args `value` for command `settings_modify_jsonc`: command "
            "settings_modify_jsonc missing required key value");
}

TEST(SettingsCommands, ScopesAndLayers) {
  Driver d;
  // Scope names are case-sensitive.
  EXPECT_EQ(err(d.call("settings_update", args(R"({"key":"a","value":1,"scope":"User"})"))),
            R"(invalid scope 'User': expected "user" or "workspace")");
  // "merged" can be read but is not a layer to load into.
  EXPECT_EQ(err(d.call("settings_load", args(R"({"path":"/nonexistent","scope":"merged"})"))),
            R"(invalid scope 'merged': expected "user" or "workspace")");
  EXPECT_EQ(err(d.call("settings_get", args(R"({"scope":"all"})"))),
            R"(invalid scope 'all': expected "user", "workspace", or "merged")");
  // When a section is given the scope isn't checked, so the "all" refused just above passes here
  // and the default 14 is returned.
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.fontSize","scope":"all"})"))),
            "14");

  // A key only the user layer holds: visible by section and in the user view, not merged.
  EXPECT_EQ(ok(d.call("settings_update", args(R"({"key":"my.key","value":[1],"scope":"user"})"))),
            "null");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"my.key"})"))), "[1]");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"scope":"user"})"))), R"({"my.key":[1]})");
  // Without arguments the answer is the merged view.
  auto merged = d.call("settings_get");
  ASSERT_TRUE(merged);
  // Pins the number of keys in the merged view, so a change to that set has to be matched here.
  EXPECT_EQ(merged->size(), 422u);
  EXPECT_FALSE(merged->contains("my.key"));
  EXPECT_EQ(json::to_string((*merged)["terminal.integrated.minimumContrastRatio"]), "4.5");

  // Workspace hides user hides default; null is a value.
  ASSERT_TRUE(d.call("settings_update",
                     args(R"({"key":"editor.tabSize","value":null,"scope":"workspace"})")));
  // The user value is written after the workspace value, which shows that the layer decides and
  // not the order of the updates.
  ASSERT_TRUE(
      d.call("settings_update", args(R"({"key":"editor.tabSize","value":7,"scope":"user"})")));
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.tabSize"})"))), "null");
  EXPECT_EQ(
      json::to_string((*d.call("settings_get", args(R"({"scope":"merged"})")))["editor.tabSize"]),
      "null");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"scope":"workspace"})"))),
            R"({"editor.tabSize":null})");
  // An unknown section also answers null, so a caller can't tell it from a stored null such as the
  // one above.
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"no.such"})"))), "null");
}

TEST(SettingsCommands, LoadFiles) {
  Driver d;
  TempDir dir;
  write_file(
      dir / "user.json",
      "{\n  // comment\n  \"editor.fontSize\": 16,\n  \"[python]\": {\"editor.tabSize\": 2},\n}\n");
  write_file(dir / "array.json", "[1, 2]");
  json::Value a = json::Object{};
  a["path"] = (dir / "user.json").string();
  a["scope"] = "user";
  EXPECT_EQ(ok(d.call("settings_load", a)), "null");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.fontSize"})"))), "16");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"[python]"})"))),
            R"({"editor.tabSize":2})");

  a["path"] = (dir / "missing.json").string();
  a["scope"] = "workspace";
  EXPECT_EQ(err(d.call("settings_load", a)), "failed to read workspace settings file");
  a["scope"] = "user";
  EXPECT_EQ(err(d.call("settings_load", a)), "failed to read user settings file");
  // Neither failed load has touched the user layer: 16 from the first file is still there.
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.fontSize"})"))), "16");

  a["path"] = (dir / "array.json").string();
  // Any JSON value loads, even an array. It replaces the user layer whole, so the earlier 16 is
  // gone and the lookup falls back to the default 14.
  EXPECT_EQ(ok(d.call("settings_load", a)), "null");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"scope":"user"})"))), "[1,2]");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.fontSize"})"))), "14");
  // The update answers null, but a layer that is an array has no place for a key and stays as it
  // was.
  EXPECT_EQ(
      ok(d.call("settings_update", args(R"({"key":"editor.fontSize","value":9,"scope":"user"})"))),
      "null");
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"scope":"user"})"))), "[1,2]");
}

TEST(SettingsCommands, UserFileIsPreloadedAtStart) {
  TempDir home;
  // The file must be in place before the driver starts; no settings_load call follows.
  write_file(home / ".local/share/dev.orvane.tarn/UserData/User/settings.json",
             "{ /* c */ \"editor.fontSize\": 20, }");
  Driver d(DriverOptions{home.path()});
  EXPECT_EQ(ok(d.call("settings_get", args(R"({"section":"editor.fontSize"})"))), "20");
}

} // namespace
} // namespace tarn::test
