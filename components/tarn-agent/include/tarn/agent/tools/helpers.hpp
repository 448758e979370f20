// Stateless helpers the agent's tools, the workspace text search and the document ingest share:
// the file-skip rules, the "find_symbol" pattern and language filter, the reply pieces of the
// model-assisted re-ranking and entity extraction, the web result text and the output cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/workspace/files/confined.hpp"

namespace tarn::agent {

inline constexpr std::uint64_t kMaxTextFileBytes = 2'000'000;
inline constexpr std::size_t kToolOutputCap = 24'000;

// True when a component of the path (the root's own included) is one of "out", ".git", "dist",
// ".next", "target", "node_modules".
bool is_skipped_dir_path(const std::filesystem::path& path);
// True when the file must not be read as text: metadata unreadable, over 2,000,000 bytes, not
// openable, or a zero byte among its first 512.
bool is_large_or_binary_file(const std::filesystem::path& path);
// Names starting with "README" (more than 5 bytes), or with the extension md, mdx, txt, rst or
// markdown (case as written).
bool is_document_file(const std::filesystem::path& path);

// A pattern finding a definition of `name` after one of the definition keywords.
std::string symbol_declaration_regex(std::string_view name);
// The extensions (lower case) a "lang" argument stands for; empty: every file.
std::vector<std::string> lang_file_filter(std::string_view lang);
// Whether the file's lower-cased extension is in the list (an empty list takes every file).
bool lang_filter_accepts(const std::vector<std::string>& extensions,
                         const std::filesystem::path& path);

// The part of a reply from its first "[" to its last "]", or none.
std::optional<std::string_view> extract_json_array(std::string_view reply);
// The non-negative integers of the reply's JSON array; empty on any fault.
std::vector<std::uint64_t> parse_rank_indices(std::string_view reply);
// The strings of the reply's JSON array; empty when it is not an array of strings.
std::vector<std::string> parse_json_string_list(std::string_view reply);

// Items at the given positions first (each once, out-of-range ones ignored), then the rest in
// their order.
template <class T>
std::vector<T> reorder_by_indices(std::vector<T> items, const std::vector<std::uint64_t>& order) {
  std::vector<bool> taken(items.size(), false);
  std::vector<T> out;
  out.reserve(items.size());
  for (auto i : order)
    if (i < items.size() && !taken[i]) {
      taken[i] = true;
      out.push_back(std::move(items[i]));
    }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!taken[i])
      out.push_back(std::move(items[i]));
  return out;
}

// "N. title — url\n   snippet" per result, joined by "\n"; "không có kết quả" for none.
template <class Results> std::string format_web_results(const Results& results) {
  if (results.empty())
    return "không có kết quả";
  std::string out;
  std::size_t n = 0;
  for (const auto& r : results) {
    if (n++)
      out += '\n';
    out += std::to_string(n) + ". " + r.title + " \xE2\x80\x94 " + r.url + "\n   " + r.snippet;
  }
  return out;
}

// Reads up to `limit` bytes; the errno of a failing read.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit);
// The content of an opened regular file of at most `limit` bytes; nothing for anything else, for
// a larger file (one that grew since its size was taken too) or when a read fails.
std::optional<std::string> read_capped_file(const workspace::ReadableFile& file,
                                            std::uint64_t limit);

// The text unchanged up to 24,000 bytes; longer, cut on a character boundary and ended with
// "\n…(đã cắt bớt)".
std::string cap_tool_output(std::string_view text);

} // namespace tarn::agent
