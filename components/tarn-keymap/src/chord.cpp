// Key names, chord parsing and printing.
#include "tarn/keymap/chord.hpp"

#include <utility>

#include "tarn/text/unicode.hpp"

namespace tarn::keymap {

// Turns key text into chords and chords back into text. Reading runs from parse_key_sequence,
// which cuts at white space, through parse_chord, which cuts at "+", to parse_key_name, which
// finds the code of the key word. Printing goes the other way by indexing KEY_NAMES with that
// code. A key code is simply a position in KEY_NAMES, so this array, the alias table and stored
// chords share one numbering. A parse stops at the first failure and hands it back as a
// KeyParseError value.
const std::array<std::string_view, 80> KEY_NAMES = {
    "A",      "B",           "C",           "D",          "E",      "F",        "G",
    "H",      "I",           "J",           "K",          "L",      "M",        "N",
    "O",      "P",           "Q",           "R",          "S",      "T",        "U",
    "V",      "W",           "X",           "Y",          "Z",      "0",        "1",
    "2",      "3",           "4",           "5",          "6",      "7",        "8",
    "9",      "F1",          "F2",          "F3",         "F4",     "F5",       "F6",
    "F7",     "F8",          "F9",          "F10",        "F11",    "F12",      "Enter",
    "Escape", "Tab",         "Space",       "Backspace",  "Delete", "Up",       "Down",
    "Left",   "Right",       "Home",        "End",        "PageUp", "PageDown", "Insert",
    "Pause",  "CapsLock",    "NumLock",     "ScrollLock", "-",      "=",        "[",
    "]",      "\\",          ";",           "'",          "`",      ",",        ".",
    "/",      "ContextMenu", "PrintScreen",
};

namespace {

// Words accepted for the named keys beyond their lower-cased display names.
struct Alias {
  std::string_view word;
  // Position in KEY_NAMES, kept in step by hand: "Enter" is entry 48 counting from 0, so "return"
  // carries 48. Inserting or reordering names there means renumbering these codes too.
  std::uint8_t code;
};
// Words have to be lower case, because parse_key_name compares them with text it has already
// lowered.
constexpr Alias kAliases[] = {
    {"return", 48},    {"esc", 49},         {"del", 53},          {"arrowup", 54},
    {"arrowdown", 55}, {"arrowleft", 56},   {"arrowright", 57},   {"minus", 67},
    {"equal", 68},     {"bracketleft", 69}, {"bracketright", 70}, {"backslash", 71},
    {"semicolon", 72}, {"quote", 73},       {"backquote", 74},    {"comma", 75},
    {"period", 76},    {"slash", 77},
};

struct ModifierWord {
  std::string_view word;
  // Must not be 0, since parse_chord takes 0 to mean that a piece is no modifier.
  std::uint8_t flag;
};
// Several words may share one flag, so "cmd+s" and "win+s" parse to the same chord. Words must be
// lower case to be found.
constexpr ModifierWord kModifierWords[] = {
    {"ctrl", Modifiers::CTRL}, {"control", Modifiers::CTRL}, {"shift", Modifiers::SHIFT},
    {"alt", Modifiers::ALT},   {"option", Modifiers::ALT},   {"meta", Modifiers::WIN},
    {"cmd", Modifiers::WIN},   {"command", Modifiers::WIN},  {"super", Modifiers::WIN},
    {"win", Modifiers::WIN},
};

// Only the bytes A-Z change, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside
// that range, so such text passes through intact and the length stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Same word after lower-casing A-Z of `name` only.
bool equals_lowered(std::string_view lowered, std::string_view name) {
  // Equal lengths are what let the loop below index both views with the same i.
  if (lowered.size() != name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i])
      return false;
  }
  return true;
}

// Returns a narrower view of the same characters, so the result lives only as long as the string
// behind it. Text made up of white space alone comes back empty.
std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && text::is_white_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// The order is fixed here, not taken from the input: "shift+ctrl+s" is printed as "Ctrl+Shift+S".
// The caller picks the word for the WIN flag.
void append_modifiers(std::string& out, std::uint8_t mods, std::string_view fourth) {
  if (mods & Modifiers::CTRL)
    out += "Ctrl+";
  if (mods & Modifiers::SHIFT)
    out += "Shift+";
  if (mods & Modifiers::ALT)
    out += "Alt+";
  if (mods & Modifiers::WIN) {
    out += fourth;
    out += '+';
  }
}

} // namespace

// Display names are tried before aliases, both without regard to ASCII case, so "ESC" misses
// KEY_NAMES and then gets 49 from the alias table. An unknown or empty word fails, and the error
// carries the lowered word.
std::expected<std::uint8_t, KeyParseError> parse_key_name(std::string_view word) {
  std::string lowered = ascii_lower(word);
  for (std::size_t code = 0; code < KEY_NAMES.size(); ++code)
    if (equals_lowered(lowered, KEY_NAMES[code]))
      return static_cast<std::uint8_t>(code);
  for (const auto& a : kAliases)
    if (lowered == a.word)
      return a.code;
  return std::unexpected(KeyParseError(std::move(lowered)));
}

// Modifiers may stand on either side of the key: "S+Ctrl" equals "Ctrl+S". If several pieces are
// not modifiers, the last one is the key. "+" always separates, so the key it shares on many
// keyboards has to be written as "=".
std::expected<KeyChord, KeyParseError> parse_chord(std::string_view text) {
  const std::u32string chars = text::to_chars(text);
  const std::u32string_view all = chars;
  std::uint8_t mods = 0;
  bool have_key = false;
  // A view into chars, which therefore has to outlive the lookup after the loop.
  std::u32string_view key_piece;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = all.find(U'+', start);
    const std::size_t end = plus == std::u32string_view::npos ? all.size() : plus;
    const std::u32string_view piece = trim_white_space(all.substr(start, end - start));
    std::uint8_t flag = 0;
    if (!piece.empty()) {
      const std::string lowered = ascii_lower(text::to_utf8(piece));
      for (const auto& m : kModifierWords)
        if (lowered == m.word)
          flag = m.flag;
    }
    // An empty piece also lands in the else branch. "Ctrl+" thus has a key piece, the empty one,
    // and fails later in parse_key_name.
    if (flag) {
      mods |= flag;
    } else {
      have_key = true;
      key_piece = piece;
    }
    if (plus == std::u32string_view::npos)
      break;
    // After a trailing "+" this equals the text length. substr accepts that position and gives an
    // empty last piece.
    start = plus + 1;
  }
  // Reached when every piece was a modifier, as in "Ctrl+Shift". The error then carries the whole
  // chord text, as there is no key word to report.
  if (!have_key)
    return std::unexpected(KeyParseError(std::string(text)));
  auto code = parse_key_name(text::to_utf8(key_piece));
  if (!code)
    return std::unexpected(std::move(code).error());
  return KeyChord{*code, mods};
}

// "Ctrl+K Ctrl+W" gives two chords. White space always ends a chord here, so "Ctrl + S" is not one
// chord, although parse_chord on its own would accept it. Empty or blank text succeeds with no
// chords.
std::expected<std::vector<KeyChord>, KeyParseError> parse_key_sequence(std::string_view text) {
  const std::u32string chars = text::to_chars(text);
  std::vector<KeyChord> chords;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (text::is_white_space(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && !text::is_white_space(chars[j]))
      ++j;
    auto chord = parse_chord(text::to_utf8(std::u32string_view(chars).substr(i, j - i)));
    if (!chord)
      return std::unexpected(std::move(chord).error());
    chords.push_back(*chord);
    i = j;
  }
  return chords;
}

// Gives text that parse_key_sequence reads back to the same chords, since "win" and the display
// names are accepted words. Each key must be below 80, as the array access is unchecked.
std::string format_chords(const std::vector<KeyChord>& chords) {
  std::string out;
  for (std::size_t i = 0; i < chords.size(); ++i) {
    if (i)
      out += ' ';
    append_modifiers(out, chords[i].modifiers, "Win");
    out += KEY_NAMES[chords[i].key];
  }
  return out;
}

// Differs from format_chords in printing the WIN flag as "Meta", which the parser accepts as well.
// The key must be a valid KEY_NAMES position.
std::string display_chord(const KeyChord& chord) {
  std::string out;
  append_modifiers(out, chord.modifiers, "Meta");
  out += KEY_NAMES[chord.key];
  return out;
}

} // namespace tarn::keymap
