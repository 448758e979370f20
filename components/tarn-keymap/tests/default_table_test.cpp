// The built-in table against the figures its definition states, sample rows, and the resolution
// examples over it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "tarn/keymap/keymap.hpp"

namespace tarn::keymap {
namespace {

using context::ContextValue;

// Checks the built-in keybinding table in two forms: the plain rows of default_keybindings() and
// the shared Keymap from init_default_keymap(). The first three tests read only the rows: they
// count them, pair up exact repeats and compare picked rows field by field. The later ones look
// keys up in the shared keymap, with resolve() parsing the key text and ctx() building the state
// that clauses are tested against, then compare its listing with one taken straight from the
// table. Expected row numbers count from 1, so a row inserted early in the table shifts them in
// both the repeats and the samples.
TEST(DefaultTable, Figures) {
  const auto rows = default_keybindings();
  ASSERT_EQ(rows.size(), 300u);
  const KeyChord ctrl_k = parse_chord("Ctrl+K").value();
  int one = 0, two = 0, with_clause = 0;
  std::set<std::string> clauses, commands, sequences;
  std::map<std::string, int> per_sequence;
  for (const auto& b : rows) {
    // Stops the test before chords[0] is read on a row of another length. The count below relies
    // on it too, since it takes whatever is not one chord as two.
    ASSERT_TRUE(b.chords.size() == 1 || b.chords.size() == 2);
    (b.chords.size() == 1 ? one : two)++;
    if (b.chords.size() == 2) {
      EXPECT_EQ(b.chords[0], ctrl_k) << b.command;
    }
    for (const auto& c : b.chords) {
      EXPECT_EQ(c.modifiers & Modifiers::WIN, 0) << b.command;
    }
    ASSERT_FALSE(b.command.empty());
    // A leading '-' marks a cancelling row, which the listing leaves out. The last test can expect
    // all 300 rows back only because the table has none.
    EXPECT_NE(b.command[0], '-');
    if (b.when) {
      ++with_clause;
      // An unconditional row carries no clause at all rather than an empty text, so with_clause
      // counts real conditions only.
      EXPECT_FALSE(b.when->empty());
      clauses.insert(*b.when);
    }
    commands.insert(b.command);
    // Keyed by the formatted text alone, so rows with different commands or clauses still count as
    // sharing their keys.
    ++per_sequence[format_chords(b.chords)];
  }
  EXPECT_EQ(one, 231);
  EXPECT_EQ(two, 69);
  EXPECT_EQ(with_clause, 162);
  EXPECT_EQ(clauses.size(), 25u);
  EXPECT_EQ(commands.size(), 263u);
  EXPECT_EQ(per_sequence.size(), 217u);
  int repeated_keys = 0;
  for (const auto& [keys, n] : per_sequence)
    repeated_keys += n > 1;
  // Of the 217 sequences, 157 sit on one row each, which leaves 143 of the 300 rows for these 60.
  // There, row order and clauses decide which command wins.
  EXPECT_EQ(repeated_keys, 60);
}

TEST(DefaultTable, ExactRepeats) {
  const auto rows = default_keybindings();
  // Row -> the earlier row it repeats exactly (1-based), and no other repeats.
  const std::map<int, int> want = {{175, 100}, {192, 72}, {194, 82}, {195, 83},
                                   {204, 47},  {205, 46}, {222, 13}, {251, 178},
                                   {254, 169}, {269, 74}, {273, 174}};
  std::map<int, int> got;
  // Searches the earlier rows from the top and stops at the first equal one, so every later copy
  // maps to the first occurrence. For i = 174 the match at j = 99 is stored as 175 -> 100. Two
  // absent clauses count as equal.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (rows[i].chords == rows[j].chords && rows[i].command == rows[j].command &&
          rows[i].when == rows[j].when) {
        got.emplace(static_cast<int>(i + 1), static_cast<int>(j + 1));
        break;
      }
  EXPECT_EQ(got, want);
}

TEST(DefaultTable, SampleRows) {
  const auto rows = default_keybindings();
  struct Row {
    int n;
    std::string_view keys, command;
    std::optional<std::string_view> when;
  };
  const Row samples[] = {
      {1, "Ctrl+C", "editor.action.clipboardCopyAction", std::nullopt},
      {6, "Ctrl+Z", "undo", "editorTextFocus && !editorReadonly"},
      {41, "Ctrl+Shift+\\", "editor.action.jumpToBracket", "editorTextFocus"},
      {107, "Ctrl+K Ctrl+F", "editor.action.formatSelection",
       "editorTextFocus && editorHasSelection"},
      {113, "Ctrl+=", "workbench.action.zoomIn", std::nullopt},
      {118, "Ctrl+`", "workbench.action.terminal.toggleTerminal", std::nullopt},
      {153, "Ctrl+Shift+`", "workbench.action.terminal.new", std::nullopt},
      {162, "Ctrl+K", "workbench.action.terminal.clear", "terminalFocus"},
      {217, "Ctrl+L", "workbench.action.output.clear", "focusedView == 'workbench.panel.output'"},
      {226, "Ctrl+K Shift+Enter", "workbench.action.pinEditor", std::nullopt},
      {230, "Ctrl+Shift+-", "workbench.action.navigateForward", std::nullopt},
      {264, "Ctrl+Shift+Space", "editor.action.triggerParameterHints",
       "editorTextFocus && parameterHintsVisible"},
      {280, "Ctrl+K Ctrl+\\", "workbench.action.toggleEditorGroupLayout", std::nullopt},
      {299, "Ctrl+K Ctrl+Shift+,", "workbench.action.openSettingsJson", std::nullopt},
      {300, "Ctrl+K Ctrl+Shift+K", "workbench.action.openDefaultKeybindingsFile", std::nullopt},
  };
  for (const auto& s : samples) {
    // Sample numbers count from 1, so row 300 is read at index 299.
    const auto& b = rows[s.n - 1];
    EXPECT_EQ(format_chords(b.chords), s.keys) << s.n;
    EXPECT_EQ(b.command, s.command) << s.n;
    EXPECT_EQ(b.when, s.when) << s.n;
  }
}

// Sets only the listed keys; one left out stays unset, which is how the cases express "not in this
// state".
WhenContext ctx(std::initializer_list<std::pair<std::string, ContextValue>> entries) {
  WhenContext c;
  for (const auto& [k, v] : entries)
    c.set(k, v);
  return c;
}

std::string resolve(std::string_view keys, const WhenContext& c) {
  const auto chords = parse_key_sequence(keys).value();
  const Keymap& k = init_default_keymap();
  std::optional<std::string_view> r;
  if (chords.size() == 1)
    r = find_binding_for_chord(k.bindings(), chords[0], c);
  else if (chords.size() == 2)
    r = k.resolve_sequence(chords[0], chords[1], c);
  return r ? std::string(*r) : "<none>";
}

TEST(DefaultKeymap, ResolutionExamples) {
  struct Case {
    std::string_view keys;
    WhenContext context;
    std::string_view want;
  };
  const Case cases[] = {
      {"f5", {}, "workbench.action.debug.start"},
      {"f5", ctx({{"inDebugMode", true}}), "workbench.action.debug.continue"},
      {"ctrl+k ctrl+i", {}, "editor.debug.action.showDebugHover"},
      {"ctrl+k ctrl+i", ctx({{"editorTextFocus", true}}), "editor.debug.action.showDebugHover"},
      {"ctrl+k ctrl+u", {}, "workbench.action.closeUnmodifiedEditors"},
      {"ctrl+k ctrl+u", ctx({{"editorTextFocus", true}, {"editorHasSelection", true}}),
       "workbench.action.closeUnmodifiedEditors"},
      {"escape", ctx({{"terminalFocus", true}}), "workbench.action.focusActiveEditorGroup"},
      {"escape", ctx({{"terminalFocus", true}, {"inSnippetMode", true}}), "leaveSnippet"},
      {"escape", {}, "<none>"},
      {"tab", ctx({{"inSnippetMode", true}, {"hasNextTabstop", true}}),
       "jumpToNextSnippetPlaceholder"},
      {"tab", ctx({{"suggestWidgetVisible", true}}), "acceptSelectedSuggestion"},
      {"ctrl+shift+]", {}, "workbench.action.toggleMaximizedPanel"},
      {"ctrl+shift+]", ctx({{"editorTextFocus", true}}), "workbench.action.toggleMaximizedPanel"},
      {"ctrl+shift+]", ctx({{"terminalFocus", true}}), "workbench.action.toggleMaximizedPanel"},
      {"ctrl+l", ctx({{"focusedView", "workbench.panel.output"}}), "workbench.action.output.clear"},
      {"ctrl+l", ctx({{"editorTextFocus", true}}), "expandLineSelection"},
      {"ctrl+k", ctx({{"terminalFocus", true}}), "workbench.action.terminal.clear"},
      {"ctrl+k", {}, "<none>"},
      {"ctrl+k ctrl+c", {}, "editor.action.addCommentLine"},
      {"ctrl+`", {}, "workbench.action.terminal.toggleTerminal"},
      {"ctrl+shift+l", ctx({{"editorTextFocus", true}, {"editorHasSelection", true}}),
       "editor.action.selectAllOccurrencesOfFindMatch"},
      {"ctrl+shift+l", ctx({{"editorTextFocus", true}}), "editor.action.selectHighlights"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.keys, c.context), c.want) << c.keys;
}

TEST(DefaultKeymap, BuiltOnceAndListedLikeTheTable) {
  const Keymap* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so the test
  // needs no lock of its own.
  for (auto& s : seen)
    threads.emplace_back([&s] { s = &init_default_keymap(); });
  for (auto& t : threads)
    t.join();
  for (const auto* s : seen) {
    // One more call on the main thread must give the same address as the four others.
    EXPECT_EQ(s, &init_default_keymap());
  }
  const Keymap& k = init_default_keymap();
  ASSERT_EQ(k.bindings().size(), 300u);
  for (const auto& sb : k.all_bindings()) {
    EXPECT_EQ(sb.source.to_text(), "default");
  }

  // Equal indexes must agree field by field, so building the keymap may neither reorder nor alter
  // rows. The size checks keep the indexing in range.
  const auto listed = collect_keybinding_entries(k.all_bindings());
  const auto fresh = default_keybinding_entries();
  ASSERT_EQ(listed.size(), 300u);
  ASSERT_EQ(fresh.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(listed[i].key, fresh[i].key) << i + 1;
    EXPECT_EQ(listed[i].command, fresh[i].command) << i + 1;
    EXPECT_EQ(listed[i].when, fresh[i].when) << i + 1;
    EXPECT_EQ(listed[i].source, fresh[i].source) << i + 1;
  }
}

} // namespace
} // namespace tarn::keymap
