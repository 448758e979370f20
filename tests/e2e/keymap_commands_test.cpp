// The keymap commands through the headless driver: both listings, resolution over the default
// keymap, and the argument and key-string errors.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;

// Each test starts its own headless core, sends it commands and compares the answers with fixed
// expectations. The two resolving tests run tables of argument text: parse_args turns a row into a
// value, the driver sends it, and this helper flattens the answer into one string to compare with
// the row. A success is printed as JSON, so a command name keeps its quotes and no match reads
// null, while a failure gets an "err:" prefix and cannot be mistaken for either.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Text that does not parse is reported with EXPECT_TRUE and replaced by a default value, so the
// test is marked failed but the remaining rows of the table still run.
Value parse_args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(KeymapCommands, Listings) {
  Driver d;
  auto all = d.call("keymap_get_all");
  auto defaults = d.call("keymap_get_defaults");
  // Both answers are dereferenced below, so a failed call has to end the test here.
  ASSERT_TRUE(all && defaults);
  ASSERT_TRUE(all->is_array());
  // The fixed indexes below reach 299, the last of 300 entries, so a shorter list must stop the
  // test before they are used. Adding or removing a default binding changes this number, and may
  // shift the indexes and the null count as well.
  ASSERT_EQ(all->size(), 300u);
  EXPECT_EQ(*all, *defaults);
  // The driver hands back parsed values (sorted keys), so the member order is checked in the
  // writer's unit test; here the content.
  EXPECT_EQ((*all)[0],
            parse_args(R"({"key":"Ctrl+C","command":"editor.action.clipboardCopyAction",)"
                       R"("when":null,"source":"default"})"));
  // A binding of two strokes is listed as one key string with a space between the strokes.
  EXPECT_EQ((*all)[299]["key"], "Ctrl+K Ctrl+Shift+K");
  EXPECT_EQ((*all)[299]["command"], "workbench.action.openDefaultKeybindingsFile");
  EXPECT_EQ((*all)[117]["key"], "Ctrl+`");
  // The doubled backslash is C++ escaping; the key string ends in a single one.
  EXPECT_EQ((*all)[40]["key"], "Ctrl+Shift+\\");
  EXPECT_EQ((*all)[5]["when"], "editorTextFocus && !editorReadonly");
  EXPECT_EQ((*all)[216]["when"], "focusedView == 'workbench.panel.output'");
  std::size_t nulls = 0;
  for (const auto& e : *all) {
    // Four members are key, command, when and source, so an extra member fails here even though
    // its name is not looked at.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e["source"], "default");
    nulls += e["when"].is_null();
  }
  // An entry without a condition carries a null "when" instead of leaving it out. With 138 of them
  // among 300 entries, the other 162 have a condition.
  EXPECT_EQ(nulls, 138u);
}

TEST(KeymapCommands, Resolve) {
  Driver d;
  struct Case {
    const char* args;
    const char* want;
  };
  // The rows pin several rules. A context value of 1 counts as true, while null, a list or an
  // object does not. Letter case and extra spaces in the key are ignored. An empty key or one of
  // three strokes resolves to null, but an unknown key name is an error, and "ctrl+" reports an
  // empty name. Arguments that are missing or of the wrong type are reported by name, as with an
  // empty key and no context.
  const Case cases[] = {
      {R"({"key":"escape","context":{"terminalFocus":true,"inSnippetMode":true}})",
       R"("leaveSnippet")"},
      {R"({"key":"escape","context":{}})", "null"},
      {R"({"key":"ctrl+k","context":{}})", "null"},
      {R"({"key":"ctrl+k","context":{"terminalFocus":true}})",
       R"("workbench.action.terminal.clear")"},
      {R"({"key":"ctrl+k","context":{"terminalFocus":1}})", R"("workbench.action.terminal.clear")"},
      {R"({"key":"ctrl+k","context":{"terminalFocus":[true]}})", "null"},
      {R"({"key":"ctrl+k","context":{"terminalFocus":{"a":1}}})", "null"},
      {R"({"key":"ctrl+k","context":{"terminalFocus":null}})", "null"},
      {R"({"key":"ctrl+k ctrl+u","context":{}})", R"("workbench.action.closeUnmodifiedEditors")"},
      {R"({"key":"ctrl+k ctrl+u","context":{"editorTextFocus":true,"editorHasSelection":true}})",
       R"("workbench.action.closeUnmodifiedEditors")"},
      {R"({"key":"  Ctrl+K   ctrl+C ","context":{}})", R"("editor.action.addCommentLine")"},
      {R"({"key":"ctrl+l","context":{"focusedView":"workbench.panel.output"}})",
       R"("workbench.action.output.clear")"},
      {R"({"key":"","context":{}})", "null"},
      {R"({"key":"ctrl+k ctrl+c ctrl+v","context":{}})", "null"},
      {R"({"key":"ctrl+foo","context":{}})", "err:invalid key string: unknown key: foo"},
      {R"({"key":"ctrl+","context":{}})", "err:invalid key string: unknown key: "},
      {R"({"key":"ctrl+k"})",
       "err:invalid args `context` for command `keymap_resolve`: command keymap_resolve missing "
       "required key context"},
      {R"({"key":""})",
       "err:invalid args `context` for command `keymap_resolve`: command keymap_resolve missing "
       "required key context"},
      {R"({"context":{}})",
       "err:invalid args `key` for command `keymap_resolve`: command keymap_resolve missing "
       "required key key"},
      {R"({"key":"ctrl+k","context":null})",
       "err:invalid args `context` for command `keymap_resolve`: invalid type: null, expected a "
       "map"},
      {R"({"key":"ctrl+k","context":[]})",
       "err:invalid args `context` for command `keymap_resolve`: invalid type: sequence, "
       "expected a map"},
      {R"({"key":1,"context":{}})",
       "err:invalid args `key` for command `keymap_resolve`: invalid type: integer `1`, expected "
       "a string"},
  };
  // One driver serves the whole table, so a row that ends in an error must leave the core able to
  // answer the next one.
  for (const auto& c : cases)
    EXPECT_EQ(out(d.call("keymap_resolve", parse_args(c.args))), c.want) << c.args;
}

TEST(KeymapCommands, ResolveChord) {
  Driver d;
  struct Case {
    const char* args;
    const char* want;
  };
  // Only the first stroke of either string counts: "ctrl+k ctrl+x" followed by "ctrl+c" gives the
  // command of "ctrl+k ctrl+c". An empty or blank part resolves to null, yet the second string is
  // still parsed when the first is empty, so "nope" is an error. With two bad strings the first is
  // reported, and a missing context is reported ahead of a bad key.
  const Case cases[] = {
      {R"({"first":"ctrl+k ctrl+x","second":"ctrl+c","context":{}})",
       R"("editor.action.addCommentLine")"},
      {R"({"first":"ctrl+k","second":"ctrl+i ctrl+z","context":{"inDebugMode":true}})",
       R"("editor.debug.action.showDebugHover")"},
      {R"({"first":"ctrl+k","second":"ctrl+shift+k","context":{}})",
       R"("workbench.action.openDefaultKeybindingsFile")"},
      {R"({"first":"","second":"ctrl+c","context":{}})", "null"},
      {R"({"first":"ctrl+k","second":" ","context":{}})", "null"},
      {R"({"first":"ctrl+c","second":"ctrl+k","context":{}})", "null"},
      {R"({"first":"ctrl+foo","second":"ctrl+bar","context":{}})",
       "err:invalid first key: unknown key: foo"},
      {R"({"first":"ctrl+k","second":"alt+","context":{}})",
       "err:invalid second key: unknown key: "},
      {R"({"first":"","second":"nope","context":{}})", "err:invalid second key: unknown key: nope"},
      {R"({"second":"ctrl+c"})",
       "err:invalid args `first` for command `keymap_resolve_chord`: command keymap_resolve_chord "
       "missing required key first"},
      {R"({"first":"ctrl+foo","second":"ctrl+c"})",
       "err:invalid args `context` for command `keymap_resolve_chord`: command "
       "keymap_resolve_chord missing required key context"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out(d.call("keymap_resolve_chord", parse_args(c.args))), c.want) << c.args;
}

} // namespace
} // namespace tarn::test
