// Options of a workspace content search, as the search commands receive them under "options".
// Keys are snake_case; a member without a value is left to the search to interpret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::workspace {

struct WorkspaceSearchOptions {
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<bool> whole_word;
  std::optional<std::size_t> max_results;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::vector<std::string>> include_patterns;
  std::optional<std::vector<std::string>> exclude_patterns;
  std::optional<std::size_t> context_lines;
};

// The member table: reading from a parsed value or text, and writing.
const json::RecordSpec<WorkspaceSearchOptions>& record_spec(json::Tag<WorkspaceSearchOptions>);

} // namespace tarn::workspace
