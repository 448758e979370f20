// The layered settings store and the built-in default table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tarn/json/write.hpp"
#include "tarn/settings/defaults.hpp"
#include "tarn/settings/settings.hpp"
#include "tarn/settings/store.hpp"

namespace tarn::settings {
namespace {
namespace fs = std::filesystem;

// A folder that lives as long as the object, so paths handed out by write are good only until the
// test ends.
class TempFolder {
public:
  TempFolder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tarn-settings-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  // Uses the error_code overload because a destructor must not throw.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The stream is a temporary, so it is flushed and closed before the path is returned and the
  // file can be loaded at once. Binary mode keeps bytes such as \xE9 as given.
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

std::string compact(const json::Value* v) {
  return v ? json::to_string(*v) : "<none>";
}

// Tallies every default by type, so adding, removing or retyping an entry means changing these
// numbers. The types add up to 422, the same total as 409 flat keys and 13 language blocks.
TEST(DefaultSettings, CountsAndTypes) {
  const json::Value d = default_settings();
  ASSERT_TRUE(d.is_object());
  std::map<std::string, int> n;
  int flat = 0;
  for (const auto& [key, v] : d.items()) {
    // Language blocks are counted here and again below as objects, so 11 of the 24 objects are
    // flat settings. The blocks may not be empty, which puts all 7 empty objects among those 11.
    if (key.front() == '[') {
      EXPECT_EQ(key.back(), ']');
      EXPECT_TRUE(v.is_object() && !v.empty()) << key;
      ++n["language"];
    } else {
      ++flat;
    }
    if (v.is_boolean())
      ++n[v.get<bool>() ? "true" : "false"];
    else if (v.is_string())
      ++n["string"], n["empty string"] += v.get<std::string>().empty();
    else if (v.is_number_unsigned())
      ++n["integer"];
    else if (v.is_number_float())
      ++n["float"];
    else if (v.is_null())
      ++n["null"];
    else if (v.is_array())
      ++n["array"], n["empty array"] += v.empty();
    else if (v.is_object())
      ++n["object"], n["empty object"] += v.empty();
    else
      ADD_FAILURE() << key << " has a signed integer";
  }
  EXPECT_EQ(d.size(), 422u);
  EXPECT_EQ(flat, 409);
  const std::map<std::string, int> want = {{"string", 137}, {"empty string", 6}, {"true", 130},
                                           {"false", 72},   {"integer", 46},     {"float", 1},
                                           {"null", 8},     {"array", 4},        {"empty array", 3},
                                           {"object", 24},  {"empty object", 7}, {"language", 13}};
  // Comparing whole maps also catches a category that is not in the wanted list.
  EXPECT_EQ(n, want);
}

TEST(DefaultSettings, SampleValues) {
  const json::Value d = default_settings();
  // Values are compared as JSON text, which keeps types apart: the string "false" has quotes where
  // the boolean has none.
  const std::pair<const char*, const char*> samples[] = {
      {"editor.fontSize", "14"},
      {"editor.fontFamily", R"("Consolas, 'Courier New', monospace")"},
      {"editor.lineHeight", "0"},
      {"editor.defaultFormatter", "null"},
      {"editor.quickSuggestions", R"({"comments":false,"other":true,"strings":false})"},
      {"editor.wordSeparators", R"("`~!@#$%^&*()-=+[{]}\\|;:'\",.<>/?")"},
      {"editor.rulers", "[]"},
      {"editor.codeActionsOnSave", "{}"},
      {"editor.screenReaderAnnounceInlineSuggestion", "true"},
      {"editor.bracketPairColorization.independentColorPoolPerBracketType", "false"},
      {"workbench.colorTheme", R"("Default Dark+")"},
      {"terminal.integrated.minimumContrastRatio", "4.5"},
      {"terminal.integrated.defaultProfile.linux", "null"},
      {"scm.diffDecorationsIgnoreTrimWhitespace", R"("false")"},
      {"window.title",
       R"("${dirty}${activeEditorShort}${separator}${rootName}${separator}${appName}")"},
      {"files.exclude",
       R"({"**/.DS_Store":true,"**/.git":true,"**/.hg":true,"**/.svn":true,"**/CVS":true,"**/Thumbs.db":true})"},
      {"search.exclude",
       R"({"**/*.code-search":true,"**/bower_components":true,"**/node_modules":true})"},
      {"git.checkoutType", R"(["local","remote","tags"])"},
      {"git.inputValidationSubjectLength", "null"},
      {"files.maxMemoryForLargeFilesMB", "4096"},
      {"notebook.output.textLineLimit", "30"},
      {"[rust]",
       R"({"editor.defaultFormatter":"rust-analyzer","editor.formatOnSave":true,"editor.tabSize":4})"},
      {"[typescript]",
       R"({"editor.defaultFormatter":"esbenp.prettier-vscode","editor.formatOnSave":false,"editor.tabSize":2})"},
      {"[markdown]",
       R"({"editor.quickSuggestions":{"comments":"off","other":"off","strings":"off"},"editor.wordWrap":"on"})"},
      {"[makefile]", R"({"editor.insertSpaces":false})"},
  };
  for (const auto& [key, value] : samples) {
    // Fatal, so that a missing key is reported by name and never indexed.
    ASSERT_TRUE(d.contains(key)) << key;
    EXPECT_EQ(json::to_string(d[key]), value) << key;
  }
  // Counts the decoded characters. In the JSON text above, the backslash and the double quote each
  // take two.
  EXPECT_EQ(d["editor.wordSeparators"].get<std::string>().size(), 31u);
}

// Follows one key through the layers: default 14, user 16, workspace 18. The highest layer that
// has the key wins.
TEST(SettingsStore, LayersDecideTheEffectiveValue) {
  TempFolder dir;
  Settings s = new_with_defaults();
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "14");
  EXPECT_EQ(get(s, "no.such.key"), nullptr);

  ASSERT_TRUE(load_user_file(s, dir.write("user.json", "{\"editor.fontSize\": 16, // c\n}")));
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "16");
  ASSERT_TRUE(load_workspace_file(s, dir.write("ws.json", R"({"editor.fontSize": 18})")));
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "18");
  // A load replaces the whole layer instead of merging. The second workspace file lacks the font
  // size, so the user's 16 shows again.
  ASSERT_TRUE(load_workspace_file(s, dir.write("ws2.json", R"({"other": 1})")));
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "16");

  // Keys are whole member names: a nested object does not set a dotted key.
  ASSERT_TRUE(load_user_file(s, dir.write("nested.json", R"({"editor": {"fontSize": 16}})")));
  // The earlier user file with 16 is gone as well, and the default is all that remains for this
  // key.
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "14");
  EXPECT_EQ(compact(get(s, "editor")), R"({"fontSize":16})");

  // A language block comes whole from the highest layer that sets it.
  set_user_value(s, "[python]", json::Value(json::Object{{"editor.tabSize", 8}}));
  EXPECT_EQ(compact(get(s, "[python]")), R"({"editor.tabSize":8})");
}

// An array is valid JSON, so it loads and is stored, but it has no members to look up and the
// defaults show through.
TEST(SettingsStore, NonObjectLayerIsPassedOver) {
  TempFolder dir;
  Settings s = new_with_defaults();
  ASSERT_TRUE(load_user_file(s, dir.write("arr.json", "[1, 2]")));
  EXPECT_EQ(json::to_string(s.user_layer), "[1,2]");
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "14");
  // Setting a value in a layer that is not an object does nothing: the array is kept and the
  // effective value stays 14.
  set_user_value(s, "editor.fontSize", json::Value(20));
  EXPECT_EQ(json::to_string(s.user_layer), "[1,2]");
  EXPECT_EQ(compact(get(s, "editor.fontSize")), "14");
}

// Both layers are filled first so that the checks at the end can tell a kept layer from one that
// was emptied or replaced.
TEST(SettingsStore, FailedLoadsKeepTheLayer) {
  TempFolder dir;
  Settings s = new_with_defaults();
  ASSERT_TRUE(load_user_file(s, dir.write("u.json", R"({"a": 1})")));
  ASSERT_TRUE(load_workspace_file(s, dir.write("w.json", R"({"b": 1})")));
  struct Case {
    fs::path path;
    // Chooses the loader, because the message for a file that cannot be read names the layer.
    bool user;
    std::string message;
  } cases[] = {
      {dir.path() / "missing.json", true, "failed to read user settings file"},
      {dir.path() / "missing.json", false, "failed to read workspace settings file"},
      {dir.write("comment.json", "// nothing"), true, "failed to parse JSONC"},
      {dir.write("latin1.json", "{\"a\": \"\xE9\"}"), true, "failed to read user settings file"},
      {dir.path(), false, "failed to read workspace settings file"},
  };
  // The byte \xE9 alone is not valid UTF-8, and that counts as a failure to read, not to parse. A
  // directory fails in the same way as a missing file.
  for (const auto& c : cases) {
    auto r = c.user ? load_user_file(s, c.path) : load_workspace_file(s, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
    EXPECT_TRUE(r.error().cause) << c.path;
  }
  EXPECT_EQ(json::to_string(s.user_layer), R"({"a":1})");
  EXPECT_EQ(json::to_string(s.workspace_layer), R"({"b":1})");
}

TEST(SettingsStore, LoadsOnlyRegularFiles) {
  TempFolder dir;
  Settings s = new_with_defaults();
  ASSERT_TRUE(load_user_file(s, dir.write("u.json", R"({"a": 1})")));
  // Creating the pipe does not block; only opening it would.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // The link itself is harmless to open, but its target never reaches an end, so the file type has
  // to be judged on what the link points to.
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");
  const std::string ok = (dir.path() / "u.json").string();
  const struct {
    fs::path path;
    std::string full;
  } cases[] = {
      // No writer: opening it to read would wait for one for ever.
      {dir.path() / "fifo.json", "failed to read user settings file: not a regular file"},
      {dir.path() / "zero.json", "failed to read user settings file: not a regular file"},
      // Cut at its NUL, the path would name the readable "u.json".
      {fs::path(ok + std::string("\0x", 2)),
       "failed to read user settings file: path must not contain NUL bytes"},
  };
  // full() joins the message and its cause with a colon, so these cases also pin down why the load
  // failed.
  for (const auto& c : cases) {
    auto r = load_user_file(s, c.path);
    ASSERT_FALSE(r) << c.full;
    EXPECT_EQ(r.error().full(), c.full);
  }
  EXPECT_EQ(json::to_string(s.user_layer), R"({"a":1})");
}

// Listeners are told about effective values, so whether a call is heard depends on all layers
// together and not just on the one being changed.
TEST(SettingsStore, ListenersHearChangedEffectiveValues) {
  TempFolder dir;
  Settings s = new_with_defaults();
  std::vector<std::string> heard;
  // The callbacks refer to heard, which is shared by all three, but copy the key pointer, because
  // the loop variable is gone when they run. The pointer stays valid as it names a string literal.
  for (const char* key : {"editor.fontSize", "editor.tabSize", "x"})
    add_listener(s, key, [&heard, key](const json::Value& v) {
      heard.push_back(std::string(key) + "=" + json::to_string(v));
    });

  // The user layer gains an entry, but 14 is already the default, so nothing is reported.
  set_user_value(s, "editor.fontSize", json::Value(14)); // same effective value
  EXPECT_TRUE(heard.empty());
  set_user_value(s, "editor.fontSize", json::Value(14.0)); // an integer never equals a float
  set_workspace_value(s, "editor.tabSize", json::Value(2));
  set_user_value(s, "editor.tabSize", json::Value(3)); // hidden by the workspace layer
  // Two of the four calls are heard, in the order they were made.
  EXPECT_EQ(heard, (std::vector<std::string>{"editor.fontSize=14.0", "editor.tabSize=2"}));

  heard.clear();
  // A load reports each changed key with its effective value, hidden or not; "x" then leaves
  // every layer and is not reported.
  ASSERT_TRUE(load_user_file(s, dir.write("u1.json", R"({"editor.tabSize": 5, "x": 1})")));
  // The user layer held 14.0 and 3 before this load. The tab size went from 3 to 5 but is reported
  // as 2, the workspace value. Keys of the new file come first, then "editor.fontSize", which
  // dropped out and falls back to 14.
  EXPECT_EQ(heard, (std::vector<std::string>{"editor.tabSize=2", "x=1", "editor.fontSize=14"}));
  heard.clear();
  // The tab size is again 5, so it has not changed, and "x" has no value left to report.
  ASSERT_TRUE(load_user_file(s, dir.write("u2.json", R"({"editor.tabSize": 5})")));
  EXPECT_TRUE(heard.empty());
}

TEST(SettingsStore, SharedStoreLoadsUserFileUnderItsLock) {
  TempFolder dir;
  SettingsStore store;
  auto bad = store.load_user_file(dir.path() / "none.json");
  ASSERT_FALSE(bad);
  // Here the error is a plain string holding only the message, without the cause that the free
  // function gives.
  EXPECT_EQ(bad.error(), "failed to read user settings file");
  ASSERT_TRUE(store.load_user_file(dir.write("s.json", R"({"editor.fontSize": 11})")));
  // The callback turns the value into text before it returns, so no pointer into the settings
  // outlives the call to read.
  EXPECT_EQ(store.read([](const Settings& s) { return compact(get(s, "editor.fontSize")); }), "11");
}

} // namespace
} // namespace tarn::settings
