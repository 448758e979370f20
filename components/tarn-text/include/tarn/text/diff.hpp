// Line diff: Myers' greedy O(ND) edit path (removals before additions on ties), merged into
// regions, removed and added lines of a region paired as modified lines.
//
// The path is the one the classic forward pass with a full trace of its diagonal arrays would
// backtrack, but it is recovered in linear space: the pass is re-run over halves of the edit
// range, each time following which diagonal the path crossed at the middle step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

struct Hunk {
  std::size_t old_start = 0;
  std::size_t old_len = 0;
  std::size_t new_start = 0;
  std::size_t new_len = 0;
  bool operator==(const Hunk&) const = default;
};

struct DiffOp {
  enum class Kind { Equal, Added, Removed, Modified };
  Kind kind;
  std::string old_line; // Equal, Removed, Modified
  std::string new_line; // Added, Modified
};

struct LineChange {
  std::uint64_t line_number = 0;
  std::string_view change_type; // "added", "removed", "modified"
  std::string content;
};

// Lines end at LF (one CR before it belongs to the ending); a final ending starts no further line.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// The single-line edits of the greedy path, in text order: (x, 1, y, 0) removals and
// (x, 0, y, 1) additions.
std::vector<Hunk> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines);

// Neighbouring edits with no common line between them merged into one region.
std::vector<Hunk> merge_hunks(const std::vector<Hunk>& edits);

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines);

// The changed lines numbered by their position among all operations (equal ones included).
std::vector<LineChange> simple_diff(std::string_view old_text, std::string_view new_text);

} // namespace tarn::text
