// The content search engine: walk, build one matcher (a substring finder or a regular
// expression), scan the candidate files in parallel on the search's own threads and answer the
// matches in walk order, at most `max_results` of them (the first ones in walk order).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::workspace {

inline constexpr std::uint64_t kDefaultMaxResults = 500;

struct SearchQuery {
  std::optional<std::uint64_t> max_results;
  std::string pattern;
  bool is_regex = false;
  bool case_sensitive = false;
  bool whole_word = false;
};

struct SearchOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::uint64_t> context_lines;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
};

struct SearchMatch {
  std::string file_path;
  std::string line_text;
  std::uint64_t line_number = 0;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
};

std::expected<std::vector<SearchMatch>, WorkspaceError>
run_search(const std::string& root, const SearchQuery& query, const SearchOptions& options);

} // namespace tarn::workspace
