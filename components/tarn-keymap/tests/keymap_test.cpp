// Resolution rules on small keymaps: later rows win, cancelling rows, clause gating, chord
// counts, sources and the two listings.
#include <gtest/gtest.h>

#include "tarn/keymap/keymap.hpp"

namespace tarn::keymap {
namespace {

using context::ContextValue;

// Builds small keymaps by hand and checks which command a key press resolves to, then how the rows
// are listed. bind() turns key text, command and optional clause into a row, and the order in
// which rows are given or added is what the rules act on. Single chords are looked up over a plain
// vector through chord_result(); chord pairs and listings need a Keymap, where each row also has a
// source. A command starting with '-' cancels earlier rows with the same keys and the command
// named after the minus.
Keybinding bind(std::string_view keys, std::string command,
                std::optional<std::string> when = std::nullopt) {
  return {parse_key_sequence(keys).value(), std::move(command), std::move(when)};
}

std::vector<Keybinding> keymap(std::initializer_list<Keybinding> rows) {
  return rows;
}

// For false, "x" is left unset rather than set to false; the "!x" case below relies on an unset
// key counting as false.
WhenContext with_x(bool x) {
  WhenContext c;
  if (x)
    c.set("x", true);
  return c;
}

const KeyChord kCtrlK = parse_chord("ctrl+k").value();
const KeyChord kCtrlJ = parse_chord("ctrl+j").value();
const KeyChord kCtrlC = parse_chord("ctrl+c").value();

std::string chord_result(const std::vector<Keybinding>& rows, const KeyChord& c,
                         const WhenContext& ctx) {
  auto r = find_binding_for_chord(rows, c, ctx);
  return r ? std::string(*r) : "<none>";
}

TEST(Resolve, LaterRowsAndCancellation) {
  struct Case {
    const char* name;
    std::vector<Keybinding> rows;
    KeyChord chord;
    std::string with_x, without_x;
  };
  // Each case gives the result with x set, then without. In "cancel only when its clause holds", x
  // activates "-cmd1" and nothing is left; without x that row is passed over and cmd1 stands. In
  // "cancel names one command only", cmd1 is removed and the lookup falls back to the older cmd2.
  const Case cases[] = {
      {"later clause row wins when it holds",
       keymap({bind("ctrl+k", "cmd1"), bind("ctrl+k", "cmd2", "x")}), kCtrlK, "cmd2", "cmd1"},
      {"cancel removes the earlier row", keymap({bind("ctrl+k", "cmd1"), bind("ctrl+k", "-cmd1")}),
       kCtrlK, "<none>", "<none>"},
      {"cancel only when its clause holds",
       keymap({bind("ctrl+k", "cmd1"), bind("ctrl+k", "-cmd1", "x")}), kCtrlK, "<none>", "cmd1"},
      {"cancel before the row has no effect",
       keymap({bind("ctrl+k", "-cmd1"), bind("ctrl+k", "cmd1")}), kCtrlK, "cmd1", "cmd1"},
      {"cancel needs the same keys", keymap({bind("ctrl+j", "cmd1"), bind("ctrl+k", "-cmd1")}),
       kCtrlJ, "cmd1", "cmd1"},
      {"a row after the cancel is seen first",
       keymap({bind("ctrl+k", "cmd1"), bind("ctrl+k", "-cmd1"), bind("ctrl+k", "cmd1")}), kCtrlK,
       "cmd1", "cmd1"},
      {"cancel names one command only",
       keymap({bind("ctrl+k", "cmd2"), bind("ctrl+k", "cmd1"), bind("ctrl+k", "-cmd1")}), kCtrlK,
       "cmd2", "cmd2"},
      {"a lone minus cancels the empty command", keymap({bind("ctrl+k", ""), bind("ctrl+k", "-")}),
       kCtrlK, "<none>", "<none>"},
      {"modifier sets must be equal", keymap({bind("ctrl+shift+k", "cmd1")}), kCtrlK, "<none>",
       "<none>"},
      {"a two-chord row is no single-chord match", keymap({bind("ctrl+k ctrl+c", "cmd1")}), kCtrlK,
       "<none>", "<none>"},
      {"three chords never match", keymap({bind("ctrl+k ctrl+k ctrl+k", "cmd1")}), kCtrlK, "<none>",
       "<none>"},
      {"a clause without keys: !x", keymap({bind("ctrl+k", "cmd1", "!x")}), kCtrlK, "<none>",
       "cmd1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chord_result(c.rows, c.chord, with_x(true)), c.with_x) << c.name;
    EXPECT_EQ(chord_result(c.rows, c.chord, with_x(false)), c.without_x) << c.name;
  }
}

TEST(Resolve, Sequences) {
  Keymap k;
  k.add(bind("ctrl+k", "one"), KeybindingSource::builtin());
  k.add(bind("ctrl+c", "copy"), KeybindingSource::builtin());
  k.add(bind("ctrl+k ctrl+c", "cmd1"), KeybindingSource::builtin());
  k.add(bind("ctrl+k ctrl+c", "cmd2", "x"), KeybindingSource::user());
  // Cancels a row from another source: what counts is position, keys and command, not who added
  // the row. With x alone "x && y" fails and cmd2 stays; with both keys set, cmd2 drops out and
  // cmd1 is next.
  k.add(bind("ctrl+k ctrl+c", "-cmd2", "x && y"), KeybindingSource::extension("pub.ext"));
  EXPECT_EQ(k.resolve_sequence(kCtrlK, kCtrlC, {}), "cmd1");
  EXPECT_EQ(k.resolve_sequence(kCtrlK, kCtrlC, with_x(true)), "cmd2");
  WhenContext both = with_x(true);
  both.set("y", true);
  EXPECT_EQ(k.resolve_sequence(kCtrlK, kCtrlC, both), "cmd1");
  // Neither order nor a single chord stands in for the pair.
  EXPECT_EQ(k.resolve_sequence(kCtrlC, kCtrlK, {}), std::nullopt);
  EXPECT_EQ(k.resolve_sequence(kCtrlK, kCtrlJ, {}), std::nullopt);
  // The single-chord row is still found although three later rows begin with the same chord.
  EXPECT_EQ(find_binding_for_chord(k.bindings(), kCtrlK, {}), "one");
}

TEST(Listing, SourcesAndCancellingRows) {
  Keymap k;
  k.add(bind("ctrl+k ctrl+shift+c", "a"), KeybindingSource::builtin());
  // Covers two conversions at once: "meta" is listed as "Win", while the quote and backslash
  // inside the clause must come back unchanged.
  k.add(bind("meta+f12", "b", "x == 'q\"\\'"), KeybindingSource::user());
  k.add(bind("ctrl+k", "-a"), KeybindingSource::user());
  k.add(bind("alt+`", "c"), KeybindingSource::extension("pub.ext"));
  const auto all = k.all_bindings();
  ASSERT_EQ(all.size(), 4u);
  // all_bindings() keeps the cancelling row in its place.
  EXPECT_EQ(all[2].binding.command, "-a");
  EXPECT_EQ(all[3].source.to_text(), "extension:pub.ext");

  // Dropping the cancelling row moves later ones up, so all[3] becomes entries[2].
  const auto entries = collect_keybinding_entries(all);
  ASSERT_EQ(entries.size(), 3u); // the cancelling row is not listed
  EXPECT_EQ(entries[0].key, "Ctrl+K Ctrl+Shift+C");
  EXPECT_EQ(entries[0].when, std::nullopt);
  EXPECT_EQ(entries[0].source, "default");
  EXPECT_EQ(entries[1].key, "Win+F12");
  EXPECT_EQ(entries[1].when, "x == 'q\"\\'");
  EXPECT_EQ(entries[1].source, "user");
  EXPECT_EQ(entries[2].key, "Alt+`");
  EXPECT_EQ(entries[2].source, "extension:pub.ext");
}

} // namespace
} // namespace tarn::keymap
