// The ignore-aware walk of the content search: depth-first over the tree below a root, honouring
// .ignore files everywhere, .gitignore files, .git/info/exclude and the global excludes file
// inside a git repository (also those of the root's ancestors), walking hidden entries, never
// following links, and keeping the regular files that pass the include and exclude sets. Options
// let other walkers (the semantic index, the agent tools) change where .gitignore files count and
// drop entries by their own rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/workspace/search/glob_set.hpp"

namespace tarn::workspace {

inline constexpr std::uint64_t kDefaultMaxFileSize = 5242880;
inline constexpr std::size_t kBinarySampleSize = 8192;

struct WalkOptions {
  // .gitignore files count also where no repository encloses the walk.
  bool gitignore_outside_repo = false;
  // The ignore files of the root's ancestors and the global excludes file count only when the
  // root itself holds an entry ".git".
  bool outer_rules_need_root_git = false;
  // Drops an entry (its full path, and whether it is a folder); a dropped folder is not entered.
  // Asked before the ignore rules; never asked for the root.
  std::function<bool(std::string_view path, bool is_dir)> prune;
  // Folders the walk keeps are visited too, each before its contents (walk_files only).
  bool include_dirs = false;
  // Symbolic links are visited too, as names: never followed (walk_files only).
  bool include_links = false;
};

// Calls `visit(path)` for every regular file (and folder, with include_dirs) the walk keeps under
// `options`, in walk order
// (directory listing order, depth first). Links are never followed nor yielded. `visit` returns
// false to end the walk early.
void walk_files(std::string_view root, const WalkOptions& options,
                const std::function<bool(std::string&&)>& visit);

// Calls `visit(path)` for every regular file the walk keeps (ignore rules, include and exclude
// sets), in walk order. `visit` returns false to end the walk early. Size and binary tests are
// the caller's.
void walk_search_files(std::string_view root, const std::optional<GlobFilter>& include,
                       const std::optional<GlobFilter>& exclude,
                       const std::function<bool(std::string&&)>& visit);

// The candidate list: the walk plus the size test (a file of exactly `max_file_size` bytes is
// kept) and the binary test, in that order.
std::vector<std::string> collect_search_files(std::string_view root, std::uint64_t max_file_size,
                                              const std::optional<GlobFilter>& include,
                                              const std::optional<GlobFilter>& exclude);

// True when the first 8192 bytes of the file hold a NUL; false when it cannot be read.
bool looks_binary(const std::string& path);

} // namespace tarn::workspace
