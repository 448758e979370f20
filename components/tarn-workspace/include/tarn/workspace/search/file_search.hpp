// File-name search (quick open): a plain depth-limited walk with a fixed list of skipped
// folders, include and exclude sets on full paths, and a greedy subsequence score per name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::workspace {

struct SearchFileOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
};

// Object form with these snake_case keys, or an array of exactly the four values in this order.
inline const json::RecordSpec<SearchFileOptions>& record_spec(json::Tag<SearchFileOptions>) {
  static const auto spec =
      json::RecordSpec<SearchFileOptions>("SearchFileOptions")
          .optional("max_results", &SearchFileOptions::max_results, json::kUsize)
          .optional("include_hidden", &SearchFileOptions::include_hidden)
          .optional("include", &SearchFileOptions::include)
          .optional("exclude", &SearchFileOptions::exclude);
  return spec;
}

struct FileNameMatch {
  std::string path;
  std::string name;
  std::int64_t score = 0;
};

// The score of `name` against `query`, or nullopt when the query's bytes do not all occur in
// the name in order (ASCII letters compared without case).
std::optional<std::int64_t> score_file_name(std::string_view name, std::string_view query);

std::vector<FileNameMatch> search_file_names(const std::string& root, const std::string& query,
                                             const std::optional<SearchFileOptions>& options);

} // namespace tarn::workspace
