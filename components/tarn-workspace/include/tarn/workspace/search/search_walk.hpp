// The ignore-aware walk of the content search: depth-first over the tree below a root, honouring
// .ignore files everywhere, .gitignore files, the repository's info/exclude (in the common folder
// of a linked worktree) and the global excludes file inside a git repository (also those of the
// root's ancestors), walking hidden entries, never following links below the root, and keeping
// the regular files that pass the include and exclude sets. Options
// let other walkers (the semantic index, the agent tools) change where .gitignore files count and
// drop entries by their own rule.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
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

// The root of a walk, opened once. The folders the walk enters and the files it yields are
// opened beneath it (openat2 with RESOLVE_BENEATH, following no link), by the paths the walk
// built, so a folder swapped for a link while the walk runs leads nowhere outside the root. A
// root that is a link is followed (the caller named it); a root that names a regular file is that
// one file.
class WalkRoot {
public:
  explicit WalkRoot(std::string_view root);

  const std::string& path() const { return path_; }
  bool is_file() const { return file_; }
  bool is_folder() const { return dir_.get() >= 0; }
  // The open root folder, -1 when the root is not one.
  int descriptor() const { return dir_.get(); }

  // A file the walk yielded, opened for reading without blocking, with the status of the open
  // descriptor; the errno of the failure, ENODEV for what is not a regular file and EISDIR for a
  // folder (kNotRegularFileText).
  std::expected<ContentFile, int> open_file(const std::string& path) const;
  // A folder the walk found (the root itself included), opened for listing; -1 with errno set.
  UniqueFd open_dir(const std::string& path) const;

private:
  const char* relative(const std::string& path) const;

  std::string path_;
  UniqueFd dir_;
  bool file_ = false;
  std::size_t offset_ = 0; // where the part below the root starts in a path the walk built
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
// Runs a piece of the walk's work on another thread: the folders the walk keeps are listed and
// their entries decided ahead that way (each such piece hands out the folders below it), while
// the walk goes on in order on its own thread. The pieces use `root`: the caller lets them end
// before `root` goes.
using ListAhead = std::function<void(std::function<void()>)>;
void walk_search_files(const WalkRoot& root, const std::optional<GlobFilter>& include,
                       const std::optional<GlobFilter>& exclude,
                       const std::function<bool(std::string&&)>& visit,
                       const ListAhead& spawn = {});

// The candidate list: the walk plus the size test (a file of exactly `max_file_size` bytes is
// kept) and the binary test, in that order.
std::vector<std::string> collect_search_files(std::string_view root, std::uint64_t max_file_size,
                                              const std::optional<GlobFilter>& include,
                                              const std::optional<GlobFilter>& exclude);

// True when the first 8192 bytes of the file hold a NUL; false when it cannot be read.
bool looks_binary(const ContentFile& file);

} // namespace tarn::workspace
