// Query building and row search over the shared PCRE2 front end (Unicode classes, Unicode word
// boundaries and case folding).
#include "tarn/terminal/find.hpp"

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

} // namespace tarn::terminal
