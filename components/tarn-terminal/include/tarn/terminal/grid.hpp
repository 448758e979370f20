// A terminal cell grid: cells with wide characters, deferred wrap, a scroll region and a
// scrollback of 10000 rows. Characters are written as they are; nothing is interpreted.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tarn::terminal {

struct TerminalCell {
  std::optional<std::string> text;
  char32_t ch = U' ';
  std::uint32_t fg = 0, bg = 0; // first byte 0: the default colour
  std::uint16_t flags = 0;
  std::uint8_t width = 1; // 2: first cell of a wide character; 0: the spacer after it
};

using GridRow = std::vector<TerminalCell>;

// Width of a character on the grid: 2 in the wide ranges, else 1.
int char_width(char32_t ch);

struct TerminalGrid {
  std::vector<GridRow> rows;
  std::deque<GridRow> scrollback; // oldest first
  std::size_t max_scrollback = 10000;
  std::uint16_t num_rows = 0, num_cols = 0;
  std::uint16_t cursor_row = 0, cursor_col = 0;
  std::uint16_t scroll_top = 0, scroll_bottom = 0;

  TerminalGrid(std::uint16_t rows, std::uint16_t cols);
  void scroll_up();
  void push_scrollback(GridRow row);
};

void put_char(TerminalGrid& grid, char32_t ch, const TerminalCell& pen = {});
// The row's characters as UTF-8, spacer cells skipped (trailing blanks included).
std::string row_text(const GridRow& row);

} // namespace tarn::terminal
