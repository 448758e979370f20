// Chord parsing and printing: accepted words, piece rules, error texts and the round trip of both
// printed forms.
#include <gtest/gtest.h>

#include "tarn/keymap/chord.hpp"

namespace tarn::keymap {
namespace {

// Short names for the modifier bits, which are combined with | in the expected chords below.
constexpr std::uint8_t C = Modifiers::CTRL, S = Modifiers::SHIFT, A = Modifiers::ALT,
                       W = Modifiers::WIN;

// "ok:<key-string form>" or "err:<message>".
std::string seq(std::string_view text) {
  auto r = parse_key_sequence(text);
  return r ? "ok:" + format_chords(*r) : "err:" + r.error().message();
}
// Wraps the one chord in a list so that it prints in the same form as seq(). The difference lies
// in the parsing: parse_chord takes the whole text as one chord, while parse_key_sequence splits
// it at white space first.
std::string chord(std::string_view text) {
  auto r = parse_chord(text);
  return r ? "ok:" + format_chords({*r}) : "err:" + r.error().message();
}

TEST(KeyNames, TableShape) {
  // Fatal on purpose: the checks below index up to 79 and would read past a shorter table.
  ASSERT_EQ(KEY_NAMES.size(), 80u);
  // The index is the key code stored in a KeyChord, so the order matters: letters take 0 to 25,
  // digits 26 to 35, F1 to F12 36 to 47, and the other keys start at 48. Moving an entry would
  // change the meaning of the codes used in these tests.
  EXPECT_EQ(KEY_NAMES[0], "A");
  EXPECT_EQ(KEY_NAMES[25], "Z");
  EXPECT_EQ(KEY_NAMES[26], "0");
  EXPECT_EQ(KEY_NAMES[35], "9");
  EXPECT_EQ(KEY_NAMES[36], "F1");
  EXPECT_EQ(KEY_NAMES[47], "F12");
  EXPECT_EQ(KEY_NAMES[48], "Enter");
  EXPECT_EQ(KEY_NAMES[66], "ScrollLock");
  EXPECT_EQ(KEY_NAMES[71], "\\");
  EXPECT_EQ(KEY_NAMES[74], "`");
  EXPECT_EQ(KEY_NAMES[79], "PrintScreen");
  // Every display name is an accepted word for its own code.
  for (std::size_t code = 0; code < KEY_NAMES.size(); ++code)
    EXPECT_EQ(parse_key_name(KEY_NAMES[code]).value_or(255), code) << KEY_NAMES[code];
}

TEST(KeyNames, Words) {
  struct Case {
    std::string_view word;
    int code; // -1: error, the message then carries `error`
    // The message carries the word in lower case, but only ASCII letters are lowered: "F13" is
    // reported as "f13", while the bytes C3 89 come back unchanged.
    std::string_view error;
  };
  const Case cases[] = {
      {"esc", 49, ""},
      {"Escape", 49, ""},
      {"ESCAPE", 49, ""},
      {"return", 48, ""},
      {"Enter", 48, ""},
      {"arrowleft", 56, ""},
      {"left", 56, ""},
      {"ArrowUp", 54, ""},
      {"arrowdown", 55, ""},
      {"arrowright", 57, ""},
      {"period", 76, ""},
      {".", 76, ""},
      {"del", 53, ""},
      {"minus", 67, ""},
      {"equal", 68, ""},
      {"bracketleft", 69, ""},
      {"bracketright", 70, ""},
      {"backslash", 71, ""},
      {"semicolon", 72, ""},
      {"quote", 73, ""},
      {"'", 73, ""},
      {"backquote", 74, ""},
      {"`", 74, ""},
      {"comma", 75, ""},
      {"slash", 77, ""},
      {"contextmenu", 78, ""},
      {"PRINTSCREEN", 79, ""},
      {"f12", 47, ""},
      {"k", 10, ""},
      {"7", 33, ""},
      {"Plus", -1, "plus"},
      {"ins", -1, "ins"},
      {"pgup", -1, "pgup"},
      {"F13", -1, "f13"},
      {"", -1, ""},
      {"\xC3\x89", -1, "\xC3\x89"},
      {"Caf\xC3\xA9", -1, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = parse_key_name(c.word);
    if (c.code >= 0) {
      // Stops the test before an error result is dereferenced in the next check.
      ASSERT_TRUE(r) << c.word;
      EXPECT_EQ(*r, c.code) << c.word;
    } else {
      ASSERT_FALSE(r) << c.word;
      EXPECT_EQ(r.error().message(), "unknown key: " + std::string(c.error)) << c.word;
    }
  }
}

TEST(KeyChords, Sequences) {
  // Modifiers may stand in any order, even after the key, and may repeat; they print as Ctrl,
  // Shift, Alt, Win. Of several keys in one chord the last wins, so "ctrl+a+b" gives Ctrl+B. '+'
  // is purely a separator, so "ctrl++" fails on an empty piece. The first bad chord ends the
  // parse: "ctrl + k" splits into "ctrl", "+" and "k" and fails at "ctrl", which has no key. A
  // chord without a key is reported as written, an unknown key in lower case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ctrl+shift+k", "ok:Ctrl+Shift+K"},
      {"Ctrl+Shift+K", "ok:Ctrl+Shift+K"},
      {"shift+ctrl+k", "ok:Ctrl+Shift+K"},
      {"control+SHIFT+K", "ok:Ctrl+Shift+K"},
      {"cmd+s", "ok:Win+S"},
      {"command+s", "ok:Win+S"},
      {"super+s", "ok:Win+S"},
      {"win+s", "ok:Win+S"},
      {"meta+s", "ok:Win+S"},
      {"alt+option+f4", "ok:Alt+F4"},
      {"ctrl+ctrl+a", "ok:Ctrl+A"},
      {"k+ctrl", "ok:Ctrl+K"},
      {"ctrl+a+b", "ok:Ctrl+B"},
      {"ctrl+k ctrl+c", "ok:Ctrl+K Ctrl+C"},
      {"  ctrl+k \t  ctrl+c  ", "ok:Ctrl+K Ctrl+C"},
      // U+3000 and U+00A0 are White_Space: they separate chords like a space.
      {"ctrl+k\xE3\x80\x80"
       "ctrl+c\xC2\xA0",
       "ok:Ctrl+K Ctrl+C"},
      {"ctrl+k ctrl+c ctrl+v", "ok:Ctrl+K Ctrl+C Ctrl+V"},
      {"", "ok:"},
      {"   ", "ok:"},
      {"ctrl+=", "ok:Ctrl+="},
      {"ctrl+-", "ok:Ctrl+-"},
      {"ctrl+\\", "ok:Ctrl+\\"},
      {"ctrl+backslash", "ok:Ctrl+\\"},
      {"ctrl+`", "ok:Ctrl+`"},
      {"ctrl+plus", "err:unknown key: plus"},
      {"Ctrl+Foo", "err:unknown key: foo"},
      {"ctrl + k", "err:unknown key: ctrl"},
      {"Ctrl+Shift", "err:unknown key: Ctrl+Shift"},
      {"ctrl+", "err:unknown key: "},
      {"ctrl++", "err:unknown key: "},
      {"+", "err:unknown key: "},
      {"ctrl+k ctrl+foo ctrl+bar", "err:unknown key: foo"},
      {"ctrl+\xC3\xA9", "err:unknown key: \xC3\xA9"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(seq(text), want) << text;
}

TEST(KeyChords, SingleChordTrimsPieces) {
  // The same text fails in the sequence table, where the spaces split it into three chords; here
  // they are only trimmed from the pieces.
  EXPECT_EQ(chord("ctrl + k"), "ok:Ctrl+K");
  EXPECT_EQ(chord(" Shift +\tTab "), "ok:Shift+Tab");
  // Only a non-empty piece can be a modifier; the chord text is passed back unchanged.
  EXPECT_EQ(chord(" Alt + Ctrl "), "err:unknown key:  Alt + Ctrl ");
  // The last piece trims to nothing and is looked up as a key with an empty name, hence the
  // message that ends after the colon.
  EXPECT_EQ(chord("ctrl+ "), "err:unknown key: ");
  const auto r = parse_chord("ctrl+shift+k");
  ASSERT_TRUE(r);
  // Key 10 is K, counting from A at 0. The next check shows that equality also takes the modifiers
  // into account, not just the key.
  EXPECT_EQ(*r, (KeyChord{10, static_cast<std::uint8_t>(C | S)}));
  EXPECT_NE(*r, (KeyChord{10, C}));
}

TEST(KeyChords, PrintedFormsReadBack) {
  // Code 47 is F12, and all four modifiers are set to show the full print order. The two forms
  // differ in one word, Win against Meta; the parser takes both, which lets either form be read
  // back.
  const KeyChord all{47, static_cast<std::uint8_t>(C | S | A | W)};
  EXPECT_EQ(format_chords({all}), "Ctrl+Shift+Alt+Win+F12");
  EXPECT_EQ(display_chord(all), "Ctrl+Shift+Alt+Meta+F12");
  EXPECT_EQ(display_chord(KeyChord{49, 0}), "Escape");
  EXPECT_EQ(format_chords({}), "");
  EXPECT_EQ(format_chords({KeyChord{10, C}, KeyChord{2, static_cast<std::uint8_t>(C | S)}}),
            "Ctrl+K Ctrl+Shift+C");
  // Every key with every modifier set reads back from both forms.
  for (std::uint8_t key = 0; key < KEY_NAMES.size(); ++key)
    for (std::uint8_t mods = 0; mods < 16; ++mods) {
      // 80 keys times 16 modifier sets make 1280 chords, each printed in both forms.
      const KeyChord c{key, mods};
      auto a = parse_key_sequence(format_chords({c}));
      auto b = parse_key_sequence(display_chord(c));
      ASSERT_TRUE(a && b) << format_chords({c});
      // Comparing with a one-element list also catches a printed name that holds a space, since it
      // would read back as more than one chord.
      EXPECT_EQ(*a, std::vector<KeyChord>{c});
      EXPECT_EQ(*b, std::vector<KeyChord>{c});
    }
}

} // namespace
} // namespace tarn::keymap
