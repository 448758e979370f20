// Query building and row search over the shared PCRE2 front end (Unicode classes, Unicode word
// boundaries and case folding).
#include "tarn/terminal/find.hpp"

#include <algorithm>
#include <cstring>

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

std::vector<FindMatch> find_in_buffer_text(std::string_view text, std::string_view query,
                                           const FindOptions& options) {
  std::vector<FindMatch> matches;
  auto re = compile_query(query, options);
  if (!re)
    return matches;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (nl == std::string_view::npos ? text.size() : nl) - start);
    if (nl != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  std::size_t width = 80;
  for (auto l : lines)
    width = std::max(width, l.size());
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
  const std::size_t rows = std::max<std::size_t>(4, lines.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string_view line = i < lines.size() ? lines[i] : std::string_view();
    if (!may_match(line))
      continue;
    row.assign(line);
    row.append(width - std::min(width, line_cells(line)), ' ');
    find_in_row(*re, scratch, row, static_cast<std::int32_t>(i), matches);
  }
  return matches;
}

} // namespace tarn::terminal
