// The hunks of a unified diff and the line tests shared by the two appliers (the text in memory,
// and the file read in pieces).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent::detail {

inline constexpr std::uint64_t kNoOrigin = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kMaxCandidates = 17;

struct NewLine {
  std::string text;
  std::uint64_t origin = kNoOrigin; // index in old_lines for a context line
};

struct Hunk {
  std::vector<std::string> old_lines;
  std::vector<NewLine> new_lines;
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 1;
  std::uint64_t new_count = 1;
};

// The hunks in patch order, their blank trailing context trimmed; or the error text.
std::expected<std::vector<Hunk>, std::string> parse_patch(std::string_view patch);

// What a line is compared by: without trailing white space, or (`lenient`) without white space
// at either end. Two lines match exactly when these forms are equal.
std::string_view line_key(std::string_view line, bool lenient);

// The failure of hunk `i` (from 0) of `n` whose context is found nowhere.
std::string context_failure(std::size_t i, std::size_t n, std::string_view first_old_line);

} // namespace tarn::agent::detail
