// The option record of the flat text search command: an object with these snake_case keys, or an
// array of exactly the seven values in declaration order. `include_hidden` is accepted and has no
// effect (the search walk never skips hidden files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::workspace {

struct SearchTextOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::uint64_t> max_file_size;
};

inline const json::RecordSpec<SearchTextOptions>& record_spec(json::Tag<SearchTextOptions>) {
  static const auto spec =
      json::RecordSpec<SearchTextOptions>("SearchTextOptions")
          .optional("max_results", &SearchTextOptions::max_results, json::kUsize)
          .optional("case_sensitive", &SearchTextOptions::case_sensitive)
          .optional("is_regex", &SearchTextOptions::is_regex)
          .optional("include_hidden", &SearchTextOptions::include_hidden)
          .optional("include", &SearchTextOptions::include)
          .optional("exclude", &SearchTextOptions::exclude)
          .optional("max_file_size", &SearchTextOptions::max_file_size, "u64");
  return spec;
}

} // namespace tarn::workspace
