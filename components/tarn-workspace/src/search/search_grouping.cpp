// Grouping of the flat match list per file, with context lines.
#include "tarn/workspace/search/search_grouping.hpp"

#include <algorithm>
#include <unordered_map>

#include "tarn/workspace/files/confined.hpp"
#include "tarn/workspace/search/search_text.hpp"
#include "tarn/workspace/search/search_walk.hpp"

namespace tarn::workspace {
namespace {

std::string component_key(std::string_view path) {
  std::string key;
  for (auto c : native_components(path)) {
    key.append(c);
    key.push_back('\0');
  }
  return key;
}

} // namespace

std::optional<std::string> read_utf8_file(const std::string& root, const std::string& path,
                                          std::uint64_t max_bytes) {
  // Beneath the root, as the walk found it: a folder swapped for a link since leads nowhere.
  auto text = read_found_file(root, path, max_bytes);
  if (!text || !is_valid_utf8(*text))
    return std::nullopt;
  return std::move(*text);
}

std::vector<std::pair<std::string, std::vector<SearchMatch>>>
group_by_file(std::vector<SearchMatch>&& matches) {
  std::vector<std::pair<std::string, std::vector<SearchMatch>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& m : matches) {
    auto [it, added] = index.try_emplace(component_key(m.file_path), groups.size());
    if (added)
      groups.emplace_back(m.file_path, std::vector<SearchMatch>{});
    groups[it->second].second.push_back(std::move(m));
  }
  return groups;
}

std::expected<std::vector<GroupedSearchResult>, WorkspaceError>
search_grouped(const std::string& root, const SearchQuery& query, const SearchOptions& options) {
  auto found = run_search(root, query, options);
  if (!found)
    return std::unexpected(found.error());
  const std::uint64_t n = options.context_lines.value_or(0);
  std::vector<GroupedSearchResult> out;
  for (auto& [path, matches] : group_by_file(std::move(*found))) {
    GroupedSearchResult g;
    g.file_path = path;
    // No more than the search itself took in: a file that grew past the limit since has no
    // context.
    auto text = read_utf8_file(
        root, path,
        std::min(options.max_file_size.value_or(kDefaultMaxFileSize), kMaxWholeFileBytes));
    std::vector<std::string_view> lines;
    if (text)
      lines = split_lines(*text);
    g.line_count = lines.size();
    for (auto& m : matches) {
      GroupedMatch gm{m.line_number, std::move(m.line_text), m.match_start, m.match_end, {}, {}};
      const std::uint64_t i = m.line_number - 1;
      const std::uint64_t from = i > n ? i - n : 0;
      for (std::uint64_t k = from; k < i && k < lines.size(); ++k)
        gm.before_context.push_back({k + 1, std::string(lines[k])});
      // i + n saturates: a context of 2^64 - 1 lines reaches the end of the file.
      const std::uint64_t last = n > UINT64_MAX - i ? UINT64_MAX : i + n;
      for (std::uint64_t k = i + 1; k <= last && k < lines.size(); ++k)
        gm.after_context.push_back({k + 1, std::string(lines[k])});
      g.matches.push_back(std::move(gm));
    }
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return path_components_less(a.file_path, b.file_path);
  });
  return out;
}

} // namespace tarn::workspace
