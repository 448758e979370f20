// Key chords: one key and a set of modifiers. Owns the table of the 80 key names, the parser of
// the text notation the interface sends ("ctrl+shift+k", "ctrl+k ctrl+c") and its two printed
// forms (key-string and display).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::keymap {

// Bit set of the four modifier keys.
struct Modifiers {
  static constexpr std::uint8_t CTRL = 1;
  static constexpr std::uint8_t SHIFT = 2;
  static constexpr std::uint8_t ALT = 4;
  static constexpr std::uint8_t WIN = 8;
};

// Display names by key code: A-Z (0-25), 0-9 (26-35), F1-F12 (36-47), then the named keys.
extern const std::array<std::string_view, 80> KEY_NAMES;

struct KeyChord {
  std::uint8_t key = 0; // index into KEY_NAMES
  std::uint8_t modifiers = 0;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

class KeyParseError {
public:
  explicit KeyParseError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string message() const { return "unknown key: " + text_; }

private:
  std::string text_;
};

// One key word ("esc", "F5", "minus") to its code; only A-Z are lower-cased before the lookup.
std::expected<std::uint8_t, KeyParseError> parse_key_name(std::string_view word);
// One chord ("ctrl+shift+k"); pieces split at "+", the last non-modifier piece is the key.
std::expected<KeyChord, KeyParseError> parse_chord(std::string_view text);
// A whole key string: chords separated by runs of white space; empty text gives no chords.
std::expected<std::vector<KeyChord>, KeyParseError> parse_key_sequence(std::string_view text);

// Key-string form: "Ctrl+Shift+Alt+Win+K", chords joined by one space.
std::string format_chords(const std::vector<KeyChord>& chords);
// Display form of one chord: as the key-string form, but the fourth modifier is "Meta".
std::string display_chord(const KeyChord& chord);

} // namespace tarn::keymap
