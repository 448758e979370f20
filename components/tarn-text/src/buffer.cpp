// Text buffer, line tokens and word lookup (see buffer.hpp).
#include "tarn/text/buffer.hpp"

#include <algorithm>
#include <limits>

#include "tarn/text/unicode.hpp"

namespace tarn::text {

// Cuts a text into lines by scanning its bytes, and a line into runs of one character class by
// decoding it. from_text records where each line starts, line_text slices the text at those
// offsets, and the position and token methods work on that slice. Line starts are byte offsets
// while columns, token ranges and word spans count characters, so the two must not be mixed.
// word_boundaries joins the parts: it clamps a column through a temporary buffer and then looks
// for a word there.
CharClass char_class(char32_t c) {
  if (is_word_char(c))
    return CharClass::Word;
  if (is_white_space(c))
    return CharClass::Whitespace;
  return CharClass::Punctuation;
}

TextBuffer TextBuffer::from_text(std::string text) {
  TextBuffer b;
  // Must come before the move on the next line, which takes the text away.
  b.line_ending_ = detect_line_ending(text);
  b.text_ = std::move(text);
  b.chars_ = text::char_count(b.text_);
  const std::string_view t = b.text_;
  // Even an empty text has a line, so starts_ is never empty; clamp_position relies on this when
  // it subtracts one from the line count.
  b.starts_.push_back(0);
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    size_t brk = 0; // length of a break starting here
    if (c == '\r')
      brk = (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == 0x0B || c == 0x0C)
      brk = 1;
    else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85)
      brk = 2;
    else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(t[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(t[i + 2]) == 0xA9))
      brk = 3;
    // Jumps to the last byte of the break, so the LF of a CR LF is not counted again. In "a\r\nb"
    // the CR at 1 gives brk 2, i becomes 2 and the next line starts at 3. A break at the very end
    // adds an empty last line.
    if (brk) {
      i += brk - 1;
      b.starts_.push_back(i + 1);
    }
  }
  return b;
}

// The line must be below line_count(), as the index is not checked. The view points into the
// buffer's own text and must not outlive it.
std::string_view TextBuffer::line_text(std::size_t line) const {
  const size_t start = starts_[line];
  const size_t end = line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
  std::string_view s = std::string_view(text_).substr(start, end - start);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::pair<std::uint32_t, std::uint32_t> TextBuffer::clamp_position(std::uint32_t line,
                                                                   std::uint32_t column) const {
  const auto last = static_cast<std::uint32_t>(line_count() - 1);
  line = std::min(line, last);
  const auto len = static_cast<std::uint32_t>(text::char_count(line_text(line)));
  return {line, std::min(column, len)};
}

// The tokens cover the line without gaps, each starting where the one before ended: "ab, c" gives
// 0-2, 2-3, 3-4 and 4-5.
std::vector<LineToken> tokenize_line(std::string_view line) {
  std::vector<LineToken> out;
  const std::u32string cs = to_chars(line);
  size_t i = 0;
  while (i < cs.size()) {
    const CharClass k = char_class(cs[i]);
    size_t j = i + 1;
    while (j < cs.size() && char_class(cs[j]) == k)
      ++j;
    out.push_back({to_utf8(std::u32string_view(cs).substr(i, j - i)), static_cast<std::uint32_t>(i),
                   static_cast<std::uint32_t>(j), k});
    i = j;
  }
  return out;
}

std::vector<LineToken> TextBuffer::line_tokens(std::size_t line) const {
  return tokenize_line(line_text(line));
}

std::optional<WordSpan> word_at(std::string_view line, std::size_t column) {
  const std::u32string cs = to_chars(line);
  const size_t n = cs.size();
  if (n == 0 || column > n)
    return std::nullopt;
  // A caret behind the last character belongs to that character: in "foo" column 3 looks at index
  // 2 and finds the span 0-3, while in "foo " column 4 looks at the space and finds nothing.
  const size_t j = column < n ? column : n - 1;
  if (!is_word_char(cs[j]))
    return std::nullopt;
  size_t start = j, end = j;
  while (start > 0 && is_word_char(cs[start - 1]))
    --start;
  while (end < n && is_word_char(cs[end]))
    ++end;
  return WordSpan{to_utf8(std::u32string_view(cs).substr(start, end - start)),
                  static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

std::pair<std::uint64_t, std::uint64_t> word_boundaries(std::string_view line,
                                                        std::uint64_t column) {
  const TextBuffer buffer = TextBuffer::from_text(std::string(line));
  // A column beyond the 32-bit position range saturates instead of wrapping round to a small one.
  const auto col32 = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(column, std::numeric_limits<std::uint32_t>::max()));
  // Clamping comes first because word_at rejects a column beyond the end: for "foo" column 40
  // becomes 3, which still finds the word 0-3.
  const auto [l, c] = buffer.clamp_position(0, col32);
  if (auto w = word_at(buffer.line_text(l), c))
    return {w->start, w->end};
  if (column < line.size())
    return {column == 0 ? 0 : column - 1, column + 1};
  return {0, 0};
}

} // namespace tarn::text
