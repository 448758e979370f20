// The cell grid: writing characters with deferred wrap, scrolling and the scrollback.
#include "tarn/terminal/grid.hpp"

#include "tarn/utf8.hpp"

namespace tarn::terminal {

// Ranges are inclusive and not listed in order, so the scan runs through them. U+AC00 gives 2,
// U+0041 gives 1; a code point outside the table counts as 1, never 0.
int char_width(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> wide[] = {
      {0x1100, 0x115F}, {0x2E80, 0x9FFF}, {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},   {0xFE10, 0xFE6F},
      {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FA1F}, {0x30000, 0x3134F},
  };
  for (auto [lo, hi] : wide)
    if (c >= lo && c <= hi)
      return 2;
  return 1;
}

// `scroll_bottom` is an inclusive row index: 24 rows give 23. Zero rows give 0, since `r - 1`
// would not be a valid index.
TerminalGrid::TerminalGrid(std::uint16_t r, std::uint16_t c)
    : rows(r, GridRow(c)), num_rows(r), num_cols(c), scroll_bottom(r ? r - 1 : 0) {}

void TerminalGrid::push_scrollback(GridRow row) {
  if (scrollback.size() >= max_scrollback)
    scrollback.pop_front();
  scrollback.push_back(std::move(row));
}

void TerminalGrid::scroll_up() {
  if (scroll_top > scroll_bottom || scroll_bottom >= rows.size())
    return;
  // Rows enter the history only when the scroll region starts at the top of the screen; a region
  // lower down discards its top row.
  if (scroll_top == 0)
    push_scrollback(rows[0]);
  for (std::size_t i = scroll_top; i < scroll_bottom; ++i)
    rows[i] = std::move(rows[i + 1]);
  rows[scroll_bottom] = GridRow(num_cols);
}

namespace {

void wrap(TerminalGrid& g) {
  g.cursor_col = 0;
  ++g.cursor_row;
  if (g.cursor_row > g.scroll_bottom) {
    g.cursor_row = g.scroll_bottom;
    g.scroll_up();
  }
}

TerminalCell* cell_at(TerminalGrid& g, std::size_t row, std::size_t col) {
  if (row >= g.rows.size() || col >= g.rows[row].size())
    return nullptr;
  return &g.rows[row][col];
}

} // namespace

void put_char(TerminalGrid& g, char32_t ch, const TerminalCell& pen) {
  // The wrap is deferred: in 80 columns, writing column 79 leaves the cursor at 80, and the row
  // changes only when another character comes.
  if (g.cursor_col >= g.num_cols)
    wrap(g);
  const int width = char_width(ch);
  // A wide character is not split across rows: the last column is blanked and the character starts
  // the next row.
  if (width == 2 && g.cursor_col + 1 >= g.num_cols) {
    if (auto* c = cell_at(g, g.cursor_row, g.cursor_col))
      *c = TerminalCell{};
    wrap(g);
  }
  if (auto* c = cell_at(g, g.cursor_row, g.cursor_col))
    *c = TerminalCell{pen.text, ch, pen.fg, pen.bg, pen.flags, static_cast<std::uint8_t>(width)};
  ++g.cursor_col;
  if (width == 2) {
    if (auto* c = cell_at(g, g.cursor_row, g.cursor_col))
      *c = TerminalCell{std::nullopt, U' ', pen.fg, pen.bg, pen.flags, 0};
    ++g.cursor_col;
  }
}

std::string row_text(const GridRow& row) {
  std::string out;
  for (const auto& c : row) {
    // Width 0 marks the right half of a wide character, whose text the left half already gave.
    if (c.width == 0)
      continue;
    append_utf8(out, c.ch);
  }
  return out;
}

} // namespace tarn::terminal
