// TextBuffer: an immutable text with its line index and detected line ending; line access,
// position clamping, the split of a line into word / white-space / punctuation runs, and the
// lookup of the word at a column. Positions count characters (Unicode scalar values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/text/line_ending.hpp"

namespace tarn::text {

enum class CharClass : std::uint8_t { Word = 0, Whitespace = 1, Punctuation = 2 };

CharClass char_class(char32_t c);

struct LineToken {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  CharClass kind = CharClass::Word;
};

struct WordSpan {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Lines end at LF, CR LF, a lone CR, VT, FF, U+0085, U+2028 and U+2029; a text has one line more
// than it has breaks. The buffer never changes after it is built, so the line index is a plain
// array of line starts: reaching a line scans nothing before it.
class TextBuffer {
public:
  static TextBuffer from_text(std::string text);

  LineEnding line_ending() const { return line_ending_; }
  std::size_t line_count() const { return starts_.size(); }
  std::size_t char_count() const { return chars_; }

  // The line without the CR and LF characters at its end (other breaks stay).
  std::string_view line_text(std::size_t line) const;

  // Lowers the line to the last line and the column to that line's length.
  std::pair<std::uint32_t, std::uint32_t> clamp_position(std::uint32_t line,
                                                         std::uint32_t column) const;

  std::vector<LineToken> line_tokens(std::size_t line) const;

private:
  std::string text_;
  std::vector<std::size_t> starts_; // byte offset of each line
  std::size_t chars_ = 0;
  LineEnding line_ending_ = LineEnding::Lf;
};

// Maximal runs of one class over a line's text.
std::vector<LineToken> tokenize_line(std::string_view line);

// The word around `column` (the last character when the column is at the end), or none.
std::optional<WordSpan> word_at(std::string_view line, std::size_t column);

// The reply of the word-boundary lookup: the word's span, or a fallback span around the column.
std::pair<std::uint64_t, std::uint64_t> word_boundaries(std::string_view line,
                                                        std::uint64_t column);

} // namespace tarn::text
