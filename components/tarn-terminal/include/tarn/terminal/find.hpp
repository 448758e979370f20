// Searching terminal rows: literal or regular-expression queries, case-insensitive and
// whole-word options, matches as byte ranges of a row's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/terminal/grid.hpp"
#include "tarn/workspace/search/search_regex.hpp"

namespace tarn::terminal {

struct FindOptions {
  bool case_sensitive = false;
  bool regex = false;
  bool whole_word = false;
};

struct FindMatch {
  std::int32_t start_row = 0;
  std::uint16_t start_col = 0;
  std::int32_t end_row = 0;
  std::uint16_t end_col = 0; // inclusive: end offset - 1, 0 for an empty match at 0
};

// The compiled query; nullopt for an empty query or one that does not compile.
std::optional<workspace::SearchRegex> compile_query(std::string_view query,
                                                    const FindOptions& options);
// Appends the matches of one row's text. Matches whose columns do not fit 16 bits are left out.
void find_in_row(const workspace::SearchRegex& pattern, workspace::SearchRegex::Scratch& scratch,
                 std::string_view text, std::int32_t row, std::vector<FindMatch>& matches);
// Scrollback rows (-n .. -1) then screen rows (0 ..).
std::vector<FindMatch> find_in_grid(const TerminalGrid& grid, std::string_view query,
                                    const FindOptions& options);
// Searches lines of output ("\n"-separated, a CR before the line feed trimmed) as the rows of a
// grid as wide as the longest line (at least 80 cells), so that no line wraps: row i is line i
// padded with spaces, and at least four rows exist. Memory stays proportional to the text.
std::vector<FindMatch> find_in_buffer_text(std::string_view text, std::string_view query,
                                           const FindOptions& options);
// The same search over pieces that stand for their join with "\n" (a session's output entries),
// without building the joined text.
std::vector<FindMatch> find_in_buffer_pieces(std::span<const std::string_view> pieces,
                                             std::string_view query, const FindOptions& options);

} // namespace tarn::terminal
