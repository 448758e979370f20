// File-name search: walk, filter, score, sort.
#include "tarn/workspace/search/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "tarn/workspace/search/glob_set.hpp"
#include "tarn/workspace/search/search_text.hpp"

namespace tarn::workspace {
namespace {

// The root is at depth 0 and a directory at depth 20 is not listed, so the walk reaches entries at
// most 20 levels below the root.
constexpr int kMaxDepth = 20;
constexpr std::array<std::string_view, 9> kSkipped = {
    ".git", "dist", "build", ".next", "target", "node_modules", "__pycache__", "out", ".cache"};

unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Holds references to the locals of search_file_names, so it must not outlive that call. entry()
// and list() call each other to go down the tree.
struct Walk {
  bool include_hidden;
  const std::optional<GlobFilter>& include;
  const std::optional<GlobFilter>& exclude;
  const std::string& query;
  std::vector<FileNameMatch>& hits;

  // `is_dir`: a directory that is not a link.
  void entry(const std::string& path, std::string_view name, bool is_dir, int depth) {
    if (!include_hidden && name.starts_with('.'))
      return;
    if (is_dir) {
      if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end())
        return;
      if (depth < kMaxDepth)
        list(path, depth + 1);
      return;
    }
    // Directories have returned by now, so the globs see the path of each remaining entry, root
    // part included, and an exclude never prunes the walk.
    if (include && !include->is_match(path))
      return;
    if (exclude && exclude->is_match(path))
      return;
    if (auto score = score_file_name(name, query))
      hits.push_back(FileNameMatch{utf8_lossy(path), utf8_lossy(name), *score});
  }

  void list(const std::string& dir, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
      return;
    int dfd = ::dirfd(d);
    std::string base = dir.ends_with('/') ? dir : dir + "/";
    // The names are gathered and the directory closed before going deeper, so the recursion holds
    // one descriptor open at a time, whatever the depth.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      // A link has its own type and AT_SYMLINK_NOFOLLOW keeps it that way below, so a link to a
      // directory counts as a file and link cycles are not entered.
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(n), is_dir);
    }
    ::closedir(d);
    for (auto& [name, is_dir] : entries)
      entry(base + name, name, is_dir, depth);
  }
};

} // namespace

// Matches the query as a subsequence, ignoring ASCII case, each query byte taking the first fit
// with no backtracking. "mc" on "main.cpp" gets 6 + 1 for "m" and 1 + 6 for "c" after the dot, so
// 14 * 100 - 6 = 1394.
std::optional<std::int64_t> score_file_name(std::string_view name, std::string_view query) {
  if (query.empty())
    return 0;
  const std::size_t n = name.size(), q = query.size();
  auto nb = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  auto qb = [&](std::size_t i) { return static_cast<unsigned char>(query[i]); };
  std::int64_t score = 0, run = 0;
  std::size_t k = 0;
  bool prev = false;
  if (n > 0 && lower(nb(0)) == lower(qb(0))) {
    score = 6 + (nb(0) == qb(0) ? 1 : 0);
    k = 1;
    prev = true;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (k < q && lower(nb(i)) == lower(qb(k))) {
      if (prev) {
        // Adjacent matches earn 2, 4, 6 and so on, so one unbroken run beats scattered letters.
        score += 2 + 2 * run;
        ++run;
      } else {
        run = 0;
      }
      if (nb(i) == qb(k))
        score += 1;
      score += ascii_alnum(nb(i - 1)) ? 1 : 6;
      ++k;
      prev = true;
    } else {
      prev = false;
      run = 0;
    }
  }
  if (k < q)
    return std::nullopt;
  std::int64_t extra = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(q);
  // The length penalty stops at 20, below the 100 of a single point, so it only orders names with
  // equal points.
  return score * 100 - std::min<std::int64_t>(extra, 20);
}

std::vector<FileNameMatch> search_file_names(const std::string& root, const std::string& query,
                                             const std::optional<SearchFileOptions>& options) {
  const std::uint64_t max_results = options && options->max_results ? *options->max_results : 500;
  const bool include_hidden = options && options->include_hidden.value_or(false);
  std::optional<GlobFilter> include, exclude;
  // An empty list leaves the filter unset, which means no restriction.
  if (options && options->include && !options->include->empty())
    include = build_glob_set(*options->include);
  if (options && options->exclude && !options->exclude->empty())
    exclude = build_glob_set(*options->exclude);
  std::vector<FileNameMatch> hits;
  if (root.empty())
    return hits;
  // The root is followed when it is a link.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return hits;
  Walk walk{include_hidden, include, exclude, query, hits};
  walk.entry(root, path_file_name(root), S_ISDIR(st.st_mode), 0);
  // Cutting comes after sorting so that the best hits survive; ties keep the order of the walk, as
  // with an empty query, where every score is 0.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  if (hits.size() > max_results)
    hits.resize(static_cast<std::size_t>(max_results));
  return hits;
}

} // namespace tarn::workspace
