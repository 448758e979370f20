// Line endings, white-space clean-ups, the text buffer and word lookup, and the encoding guess.
#include <gtest/gtest.h>

#include "tarn/text/buffer.hpp"
#include "tarn/text/encoding.hpp"
#include "tarn/text/line_ending.hpp"

namespace tarn::text {
namespace {

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(LineEnding, Detection) {
  // The rows bracket the share one kind needs to win: 4 of 5 and 8 of 10 breaks, both 80%, are
  // still Mixed, while 9 of 11, about 82%, names the kind. A text without breaks counts as Lf.
  struct Case {
    std::string text;
    LineEnding expected;
  } cases[] = {
      {"", LineEnding::Lf},
      {"no breaks", LineEnding::Lf},
      {"a\rb", LineEnding::Cr},
      {"a\r\nb", LineEnding::CrLf},
      {rep("x\n", 4) + "y\r\n", LineEnding::Mixed},
      {rep("x\n", 5) + "y\r\n", LineEnding::Lf},
      {rep("x\r\n", 8) + rep("y\n", 2), LineEnding::Mixed},
      {rep("x\r\n", 9) + rep("y\n", 2), LineEnding::CrLf},
      {rep("x\r", 9) + rep("y\n", 2), LineEnding::Cr},
      // Only the first 10000 bytes count.
      {std::string(10000, 'a') + rep("\r\n", 10), LineEnding::Lf},
      // A CR at 9999 with its LF at 10000 is a lone CR.
      {std::string(9999, 'a') + "\r\n", LineEnding::Cr},
      // A multi-byte character cut by the limit changes nothing.
      {std::string(9999, 'a') + "\xC3\xA9\n", LineEnding::Lf},
  };
  // The failure message gives the size, as some of the texts are 10000 bytes long.
  for (const auto& c : cases)
    EXPECT_EQ(detect_line_ending(c.text), c.expected) << c.text.size();
  EXPECT_EQ(line_ending_name(LineEnding::Mixed), "Mixed");
  // Mixed names no single break, yet asking for its text still gives a usable one, CRLF.
  EXPECT_EQ(line_ending_break_text(LineEnding::Mixed), "\r\n");
}

TEST(LineEnding, ConversionAndCleanUps) {
  // CRLF, lone CR and lone LF each become one break, and the multi-byte characters beside them
  // stay whole.
  EXPECT_EQ(convert_line_endings("\xC3\xA9\r\n\xE4\xB8\xAD\r\xF0\x9F\x98\x80\nz", LineEnding::Lf),
            "\xC3\xA9\n\xE4\xB8\xAD\n\xF0\x9F\x98\x80\nz");
  // An existing CRLF must be taken as one break; converting its LF alone would give "\r\r\n".
  EXPECT_EQ(convert_line_endings("a\r\nb\r\n", LineEnding::CrLf), "a\r\nb\r\n");
  EXPECT_EQ(convert_line_endings("a\nb\rc\r", LineEnding::CrLf), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(convert_line_endings("plain", LineEnding::CrLf), "plain");
  EXPECT_EQ(ensure_final_newline(""), "");
  EXPECT_EQ(ensure_final_newline("a\n"), "a\n");
  // A final CR does not count as the final newline, so an LF is added and the two form a CRLF.
  EXPECT_EQ(ensure_final_newline("a\r"), "a\r\n");
  EXPECT_EQ(ensure_final_newline("a"), "a\n");
  // Trimming also joins the lines with LF and drops the final break: "\n\n" is two empty lines and
  // comes back as "\n".
  struct Case {
    const char* in;
    const char* out;
  } trims[] =
      {
          {"", ""},
          {"a  \n", "a"},
          {"a  \r\nb\t\r\n", "a\nb"},
          {"\n\n", "\n"},
          {"\n", ""},
          {"  a  b  ", "  a  b"},
          {"x\xC2\xA0\xE3\x80\x80\n", "x"}, // NBSP and ideographic space
          {"x\r y", "x\r y"},               // a lone CR is part of the line
          {"x \r", "x"},                    // ... and white space itself
      };
  for (const auto& c : trims)
    EXPECT_EQ(trim_trailing_whitespace(c.in), c.out) << c.in;
}

TEST(TextBuffer, LinesAndTokens) {
  auto b = TextBuffer::from_text("\n");
  // The buffer counts the empty line after a final break, unlike the line diff and the trimming.
  EXPECT_EQ(b.line_count(), 2u);
  EXPECT_EQ(b.line_text(0), "");
  EXPECT_EQ(TextBuffer::from_text("abc").line_count(), 1u);
  // The literal is cut after the hex escapes because the letters e and f would otherwise be read
  // as further hex digits.
  b = TextBuffer::from_text("a\r\nb\nc\rd\xE2\x80\xA8"
                            "e\x0B"
                            "f");
  EXPECT_EQ(b.line_count(), 6u);
  EXPECT_EQ(b.line_text(0), "a");
  EXPECT_EQ(b.line_text(2), "c");
  // U+2028 and the vertical tab end a line but stay in its text, whereas CR, LF and CRLF are left
  // out.
  EXPECT_EQ(b.line_text(3), "d\xE2\x80\xA8");
  EXPECT_EQ(b.line_text(4), "e\x0B");
  EXPECT_EQ(b.line_ending(), LineEnding::Mixed);
  // The kept U+2028 forms a token of its own after "d".
  auto tokens = b.line_tokens(3);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].kind, CharClass::Whitespace);
  // A run of one class is one token with an exclusive end: foo is 0 to 3, both spaces 3 to 5, bar
  // 5 to 8 and the dot 8 to 9.
  auto t = tokenize_line("foo  bar.");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].text, "foo");
  EXPECT_EQ(t[1].start, 3u);
  EXPECT_EQ(t[1].end, 5u);
  EXPECT_EQ(t[1].kind, CharClass::Whitespace);
  EXPECT_EQ(t[2].kind, CharClass::Word);
  EXPECT_EQ(t[3].kind, CharClass::Punctuation);
  EXPECT_EQ(t[3].start, 8u);
  // Both parts are clamped: the last line is 5, and its text "f" allows column 1, just after the
  // letter.
  EXPECT_EQ(b.clamp_position(99, 99), (std::pair<std::uint32_t, std::uint32_t>{5, 1}));
}

TEST(WordBoundaries, SpecifiedCases) {
  // Columns count characters, not bytes: after the two-byte é and a space, foo starts at 2. On a
  // space or dot inside the line the range takes in the neighbour before it, so column 3 of "foo
  // bar" gives 2 to 4. Text after the first line break is ignored.
  struct Case {
    const char* line;
    std::uint64_t column;
    std::uint64_t start, end;
  } cases[] = {
      {"foo bar", 1, 0, 3},
      {"foo bar", 7, 4, 7},
      {"foo bar", 100, 4, 7},
      {"foo bar", 3, 2, 4},
      {"", 0, 0, 0},
      {"foo ", 4, 0, 0},
      {"a.b", 1, 0, 2},
      {"a.b", 0, 0, 1},
      {"a_b1 x", 2, 0, 4},
      {"\xC3\xA9 foo", 2, 2, 5},
      {"\xC3\xA9 foo", 0, 0, 1},
      {"foo\nbar", 5, 0, 3},
      {"x \xE2\x85\xA7", 2, 2, 3},  // ROMAN NUMERAL EIGHT (Nl) is a word character
      {"foo", 4294967296ULL, 0, 3}, // beyond 32 bits: clamped, not wrapped to 0
  };
  for (const auto& c : cases) {
    auto [s, e] = word_boundaries(c.line, c.column);
    EXPECT_EQ(s, c.start) << c.line << " @" << c.column;
    EXPECT_EQ(e, c.end) << c.line << " @" << c.column;
  }
}

TEST(Encoding, Guesses) {
  // The UTF-16 rows without a mark need an explicit length, since a plain literal would end at its
  // first zero byte. All their bytes are below 0x80, so the zero-byte pattern has to win over
  // ASCII.
  struct Case {
    std::string bytes;
    const char* name;
  } cases[] = {
      {"", "ASCII"},
      {"hello\x01\x7F", "ASCII"},
      {"caf\xC3\xA9", "UTF-8"},
      {"\xEF\xBB\xBFx", "UTF-8 with BOM"},
      {"\xFF\xFEx", "UTF-16 LE"},
      {"\xFE\xFFx", "UTF-16 BE"},
      {std::string("a\0b\0", 4), "UTF-16 LE"},
      {std::string("\0a\0b", 4), "UTF-16 BE"},
      {"\xE9", "ISO 8859-1"},
      {"caf\xE9", "ISO 8859-1"},
      {"\x82\xA0", "Shift JIS"},
      {"\xC4\xE3", "GBK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoding_name(detect_encoding(c.bytes)), c.name) << c.bytes.size();
}

TEST(Summary, Counts) {
  auto s = summarize("");
  EXPECT_EQ(s.line_count, 1u);
  EXPECT_EQ(s.word_count, 0u);
  EXPECT_EQ(s.likely_encoding, "ASCII");
  EXPECT_EQ(s.line_endings, "LF");
  s = summarize("hello world\n");
  EXPECT_EQ(s.line_count, 2u);
  EXPECT_EQ(s.word_count, 2u);
  // The line break counts as a character: 11 for the words and the space, plus 1.
  EXPECT_EQ(s.char_count, 12u);
  s = summarize("\xEF\xBB\xBF"
                "a\r\nb");
  EXPECT_TRUE(s.has_bom);
  EXPECT_EQ(s.likely_encoding, "UTF-8 with BOM");
  // The mark itself is not counted, but CR and LF count separately: a, CR, LF, b.
  EXPECT_EQ(s.char_count, 4u);
  EXPECT_EQ(s.line_count, 2u);
  EXPECT_EQ(s.line_endings, "CRLF");
  // An apostrophe or a decimal point splits a word; an underscore does not.
  EXPECT_EQ(summarize("don't").word_count, 2u);
  EXPECT_EQ(summarize("foo_bar").word_count, 1u);
  EXPECT_EQ(summarize("3.14").word_count, 2u);
  s = summarize("a\xE2\x80\xA8"
                "b");
  // U+2028 adds a line but is no line ending, so the name stays at the LF given to texts without
  // breaks.
  EXPECT_EQ(s.line_count, 2u);
  EXPECT_EQ(s.line_endings, "LF");
  // Invalid bytes count as one U+FFFD per maximal ill-formed subpart.
  EXPECT_EQ(summarize("a\xE2\x80z").char_count, 3u);
  // The UTF-16 mark does not set has_bom, as the UTF-8 mark above does.
  EXPECT_EQ(summarize("\xFF\xFE").has_bom, false);
}

} // namespace
} // namespace tarn::text
