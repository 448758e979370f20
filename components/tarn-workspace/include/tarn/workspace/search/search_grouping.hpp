// Grouped search results: one entry per file with matches, each match with up to N lines of
// context cut from a second read of the file, files ordered by their path components.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarn/read_file.hpp"
#include "tarn/workspace/search/content_search.hpp"

namespace tarn::workspace {

struct ContextLine {
  std::uint64_t line_number = 0;
  std::string text;
};

struct GroupedMatch {
  std::uint64_t line_number = 0;
  std::string line_text;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::vector<ContextLine> before_context;
  std::vector<ContextLine> after_context;
};

struct GroupedSearchResult {
  std::string file_path;
  std::vector<GroupedMatch> matches;
  std::uint64_t line_count = 0;
};

// The text of a file that the walk of `root` found at `path`, read beneath the root, when it can
// be read, holds at most `max_bytes` (checked again on the descriptor read) and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::string& root, const std::string& path,
                                          std::uint64_t max_bytes = kMaxWholeFileBytes);

// Groups the matches by file (in first-seen order), keeping each file's match order.
std::vector<std::pair<std::string, std::vector<SearchMatch>>>
group_by_file(std::vector<SearchMatch>&& matches);

std::expected<std::vector<GroupedSearchResult>, WorkspaceError>
search_grouped(const std::string& root, const SearchQuery& query, const SearchOptions& options);

} // namespace tarn::workspace
