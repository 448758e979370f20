// Editor decorations computed from a whole text: folding ranges from indentation alone, and the
// opening brackets with their nesting depth. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::syntax::editor {

struct FoldingRange {
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;      // always greater than start_line
  std::optional<std::string> kind; // never set here
};

struct BracketPair {
  char32_t open = 0;
  char32_t close = 0; // the closer this opener expects, whether or not one follows
  std::uint32_t nesting_level = 0;
  std::uint64_t color_index = 0; // nesting_level % 6
};

// Regions by indentation, ordered by start line. Lines end at "\n" (a "\r" before it belongs to the
// break); blank lines (only Unicode white space) neither open nor close a region; every
// white-space character of the indentation counts one.
std::vector<FoldingRange> compute_folding_ranges(std::string_view content);

// One pair per opener of ( [ {, in text order. A closer removes the nearest matching entry of the
// stack of expected closers and every entry above it; an unmatched closer is ignored. Linear time.
std::vector<BracketPair> compute_bracket_pairs(std::string_view content);

} // namespace tarn::syntax::editor
