// The cell grid and the row search.
#include <gtest/gtest.h>

#include "tarn/terminal/find.hpp"
#include "tarn/terminal/grid.hpp"

namespace tarn::terminal {
namespace {

void feed(TerminalGrid& g, std::u32string_view text) {
  for (char32_t c : text)
    put_char(g, c);
}

TEST(Grid, DeferredWrapScrollAndScrollback) {
  TerminalGrid g(2, 4);
  feed(g, U"abcdefghi");
  EXPECT_EQ(row_text(g.rows[0]), "efgh");
  EXPECT_EQ(row_text(g.rows[1]), "i   ");
  ASSERT_EQ(g.scrollback.size(), 1u);
  EXPECT_EQ(row_text(g.scrollback[0]), "abcd");
  auto m = find_in_grid(g, "ab", {});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].start_row, -1);
  EXPECT_EQ(m[0].start_col, 0);
  EXPECT_EQ(m[0].end_col, 1);
}

TEST(Grid, WideCharacterInTheLastColumnWraps) {
  TerminalGrid g(3, 4);
  feed(g, U"abc\u65E5");
  EXPECT_EQ(row_text(g.rows[0]), "abc ");
  EXPECT_EQ(g.rows[1][0].width, 2);
  EXPECT_EQ(g.rows[1][1].width, 0);
  EXPECT_EQ(row_text(g.rows[1]), "\u65E5  ");
  EXPECT_EQ(g.cursor_row, 1);
  EXPECT_EQ(g.cursor_col, 2);
}

TEST(Grid, ScrollbackIsBounded) {
  TerminalGrid g(1, 1);
  g.max_scrollback = 3;
  feed(g, U"abcdef");
  ASSERT_EQ(g.scrollback.size(), 3u);
  EXPECT_EQ(row_text(g.scrollback.front()), "c"); // a and b were dropped
  EXPECT_EQ(row_text(g.rows[0]), "f");
}

std::vector<FindMatch> search_row(std::string_view text, std::string_view query, FindOptions o) {
  std::vector<FindMatch> out;
  auto re = compile_query(query, o);
  if (!re)
    return out;
  workspace::SearchRegex::Scratch s;
  find_in_row(*re, s, text, 0, out);
  return out;
}

TEST(Find, QueryOptions) {
  struct Case {
    std::string text, query;
    FindOptions options;
    std::vector<std::pair<int, int>> cols;
  } cases[] = {
      {"a log file", "log", {.whole_word = true}, {{2, 4}}},
      {"catalog", "log", {.whole_word = true}, {}},
      {"an error", "ERROR", {}, {{3, 7}}},
      {"an error", "ERROR", {.case_sensitive = true}, {}},
      {"axb a.b", "a.b", {}, {{4, 6}}},
      {"axb a.b", "a.b", {.regex = true}, {{0, 2}, {4, 6}}},
      {"bat", "a|b", {.regex = true, .whole_word = true}, {}},
      {"x (", "(", {.regex = true}, {}},
      {"x (", "(", {}, {{2, 2}}},
      {"\u65E5\u672C x", "x", {}, {{7, 7}}},
      {"\u00C9T\u00C9 \u00E9t\u00E9", "\u00E9t\u00E9", {.whole_word = true}, {{0, 4}, {6, 10}}},
      {"caf\u00E9s", "caf\u00E9", {.whole_word = true}, {}}, // Unicode \b: "é" is a word letter
      {"abc", "", {}, {}},
  };
  for (const auto& c : cases) {
    auto m = search_row(c.text, c.query, c.options);
    std::vector<std::pair<int, int>> got;
    for (const auto& x : m)
      got.emplace_back(x.start_col, x.end_col);
    EXPECT_EQ(got, c.cols) << c.text << " / " << c.query;
  }
}

TEST(Find, EmptyMatchesOnBlankRow) {
  auto m = search_row(std::string(80, ' '), "z*", {.regex = true});
  ASSERT_EQ(m.size(), 81u);
  EXPECT_EQ(m[0].start_col, 0);
  EXPECT_EQ(m[0].end_col, 0);
  EXPECT_EQ(m[80].start_col, 80);
  EXPECT_EQ(m[80].end_col, 79);
}

// Where the engine gives up at one start position, that position is left out and the search goes
// on, so the row's later matches are still found.
TEST(Find, StartPositionsThatReachTheMatchLimitAreSkipped) {
  const FindOptions regex{.case_sensitive = true, .regex = true};
  struct Case {
    std::string text;
    std::vector<std::pair<std::int32_t, std::uint16_t>> spans; // row, start column, end column
  };
  const std::string run = std::string(40, 'a') + "x";
  const Case cases[] = {
      {run + " ab\nab", {{0, 42}, {0, 43}, {1, 0}, {1, 1}}},
      {run + " ab " + run + "ab", {{0, 42}, {0, 43}, {0, 86}, {0, 87}}},
      {"b " + run, {}}, // every start position gives up or fails
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::int32_t, std::uint16_t>> got;
    for (const auto& m : find_in_buffer_text(c.text, "(a+)+b", regex)) {
      EXPECT_EQ(m.start_row, m.end_row);
      got.emplace_back(m.start_row, m.start_col);
      got.emplace_back(m.end_row, m.end_col);
    }
    EXPECT_EQ(got, c.spans) << c.text;
  }
}

TEST(Find, ColumnsBeyondSixteenBitsAreLeftOut) {
  std::string row(70000, ' ');
  row.replace(10, 1, "x");
  row.replace(66000, 1, "x");
  auto m = search_row(row, "x", {});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].start_col, 10);
}

} // namespace
} // namespace tarn::terminal

namespace tarn::terminal {
namespace {

// The buffer search skips rows whose line lacks a byte every match needs; matches that reach
// into the padding, case folding and blank rows must come out as a full search gives them.
TEST(FindInBufferText, RowsSkippedOnlyWhenTheyCannotMatch) {
  struct Case {
    std::string text, query;
    FindOptions options;
    std::vector<std::pair<std::int32_t, std::uint16_t>> starts; // row, start column
  } cases[] = {
      {"xa\nb", "a ", {}, {{0, 1}}},          // the match runs into the padding
      {"one\ntwo", "zz", {}, {}},             // no row holds the byte
      {"abc\nZQX here", "zqx", {}, {{1, 0}}}, // caseless: either case of the byte
      {"abc\nZQX here", "zqx", {.case_sensitive = true}, {}},
      {"a log file\ncatalog", "log", {.whole_word = true}, {{0, 2}}},
      {"", "b", {}, {}}, // four blank rows, none holds "b"
      {"q1\nq22", "q[0-9]+", {.regex = true}, {{0, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::int32_t, std::uint16_t>> got;
    for (const auto& m : find_in_buffer_text(c.text, c.query, c.options))
      got.emplace_back(m.start_row, m.start_col);
    EXPECT_EQ(got, c.starts) << c.text << " / " << c.query;
  }
  // A query made of spaces still matches the padding of every row, blank ones included.
  EXPECT_EQ(find_in_buffer_text("", " ", {}).size(), 320u);
}

} // namespace
} // namespace tarn::terminal

namespace tarn::terminal {
namespace {

// Entries searched in place give what their join with "\n" gives: CR trimming at entry ends,
// empty entries as empty rows, no row for an empty end.
TEST(FindInBufferPieces, SameAsTheJoinedText) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"ab\r", "cd"}, {"", "x"}, {"x", ""}, {"a\nb\r\n", "\r", "c\r"}, {"", "", ""}, {"k"},
  };
  for (const auto& pieces : cases) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      joined += (i ? "\n" : "") + std::string(pieces[i]);
    for (std::string_view query : {" ", "\r", "c", "x", "d "}) {
      const auto want = find_in_buffer_text(joined, query, {.case_sensitive = true});
      const auto got = find_in_buffer_pieces(pieces, query, {.case_sensitive = true});
      ASSERT_EQ(got.size(), want.size()) << joined << " / " << query;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start_row, want[i].start_row);
        EXPECT_EQ(got[i].start_col, want[i].start_col);
        EXPECT_EQ(got[i].end_col, want[i].end_col);
      }
    }
  }
}

} // namespace
} // namespace tarn::terminal

namespace tarn::terminal {
namespace {

// Where the search front end knowingly differs from a finite-automaton engine: look-around and
// back-references are refused as that engine refuses them. Class set operations ("&&", "--") are
// read as that engine reads them, as intersection and difference; outside a class, "&&" is plain
// text for both.
TEST(Find, KnownEngineDifferences) {
  const FindOptions regex{.case_sensitive = true, .regex = true};
  for (std::string_view refused : {"(?=a)a", "(?<=a)b", "(a)\\1"})
    EXPECT_FALSE(compile_query(refused, regex)) << refused;
  const auto set_ops = find_in_buffer_text("ab\n[a-z&&[^b]]", "[a-z&&[^b]]", regex);
  ASSERT_EQ(set_ops.size(), 3u); // "a", then "a" and "z" of the second row
  EXPECT_EQ(set_ops[0].start_col, 0);
  EXPECT_TRUE(compile_query("[a-c--b]", regex));
  const auto plain = find_in_buffer_text("x a&&b", "a&&b", regex);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].start_col, 2);
  EXPECT_EQ(plain[0].end_col, 5);
}

} // namespace
} // namespace tarn::terminal
