// Query building and row search over the shared PCRE2 front end (Unicode classes, Unicode word
// boundaries and case folding).
#include "tarn/terminal/find.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace tarn::terminal {

std::optional<workspace::SearchRegex> compile_query(std::string_view query,
                                                    const FindOptions& options) {
  if (query.empty())
    return std::nullopt;
  std::string pattern = options.regex ? std::string(query) : workspace::regex_escape(query);
  // No grouping is added: with alternation, "\ba|b\b" means "a at a word start, or b at a word
  // end".
  if (options.whole_word)
    pattern = "\\b" + pattern + "\\b";
  auto re = workspace::SearchRegex::compile(pattern, !options.case_sensitive);
  if (!re)
    return std::nullopt;
  return std::move(*re);
}

void find_in_row(const workspace::SearchRegex& pattern, workspace::SearchRegex::Scratch& scratch,
                 std::string_view text, std::int32_t row, std::vector<FindMatch>& matches) {
  // A start position where the engine gives up is left out; the row's later matches still count.
  pattern.for_each_match(text, scratch, [&](std::size_t s, std::size_t e) {
    const std::size_t end_col = e == 0 ? 0 : e - 1;
    if (s <= 0xFFFF && end_col <= 0xFFFF)
      matches.push_back(
          {row, static_cast<std::uint16_t>(s), row, static_cast<std::uint16_t>(end_col)});
    return true;
  });
}

std::vector<FindMatch> find_in_grid(const TerminalGrid& grid, std::string_view query,
                                    const FindOptions& options) {
  std::vector<FindMatch> matches;
  auto re = compile_query(query, options);
  if (!re)
    return matches;
  workspace::SearchRegex::Scratch scratch;
  const auto n = static_cast<std::int32_t>(grid.scrollback.size());
  for (std::int32_t i = 0; i < n; ++i)
    find_in_row(*re, scratch, row_text(grid.scrollback[static_cast<std::size_t>(i)]), i - n,
                matches);
  for (std::size_t i = 0; i < grid.rows.size(); ++i)
    find_in_row(*re, scratch, row_text(grid.rows[i]), static_cast<std::int32_t>(i), matches);
  return matches;
}

namespace {

// Cells a line takes on the grid (wide characters take two).
std::size_t line_cells(std::string_view line) {
  std::size_t cells = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < line.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    cells += static_cast<std::size_t>(char_width(cp));
    i += len;
  }
  return cells;
}

} // namespace

namespace {

// Calls `f` with each line of the pieces joined by "\n", as find_in_buffer_text splits them: a
// line feed ends a line and a CR before it is dropped; an empty last line is not a line.
template <class F> void for_each_buffer_line(std::span<const std::string_view> pieces, F&& f) {
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string_view text = pieces[k];
    const bool last_piece = k + 1 == pieces.size();
    for (std::size_t start = 0;;) {
      const auto nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      const bool ended = nl != std::string_view::npos || !last_piece;
      if (!ended && line.empty())
        break;
      if (ended && line.ends_with('\r'))
        line.remove_suffix(1);
      f(line);
      if (nl == std::string_view::npos)
        break;
      start = nl + 1;
    }
  }
}

} // namespace

std::vector<FindMatch> find_in_buffer_pieces(std::span<const std::string_view> pieces,
                                             std::string_view query, const FindOptions& options) {
  std::vector<FindMatch> matches;
  auto re = compile_query(query, options);
  if (!re)
    return matches;
  // Two passes over the text instead of a table of lines: the grid's width first, then the rows.
  std::size_t width = 80, lines = 0;
  for_each_buffer_line(pieces, [&](std::string_view line) {
    width = std::max(width, line.size());
    ++lines;
  });
  // A byte every match contains, other than the padding's space: rows whose line lacks it cannot
  // match, so only the others are padded and searched.
  const auto needed =
      workspace::required_byte_pair(*re, !options.case_sensitive || re->inline_case_flag(), ' ');
  const auto may_match = [&](std::string_view line) {
    if (!needed)
      return true;
    if (line.empty())
      return false;
    const auto [a, b] = *needed;
    return std::memchr(line.data(), a, line.size()) != nullptr ||
           (b != a && std::memchr(line.data(), b, line.size()) != nullptr);
  };
  workspace::SearchRegex::Scratch scratch;
  std::string row;
  std::size_t i = 0;
  const auto search_row = [&](std::string_view line) {
    if (may_match(line)) {
      row.assign(line);
      row.append(width - std::min(width, line_cells(line)), ' ');
      find_in_row(*re, scratch, row, static_cast<std::int32_t>(i), matches);
    }
    ++i;
  };
  for_each_buffer_line(pieces, search_row);
  for (; i < 4;) // at least four rows exist
    search_row(std::string_view());
  return matches;
}

std::vector<FindMatch> find_in_buffer_text(std::string_view text, std::string_view query,
                                           const FindOptions& options) {
  const std::string_view pieces[] = {text};
  return find_in_buffer_pieces(pieces, query, options);
}

} // namespace tarn::terminal
