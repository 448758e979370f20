// Remotes, fetch, pull and push, and the operations that bring commits in (merge, rebase).
// The detailed pull and push and merge/rebase read git's exit code themselves; outcomes are read
// from git's English texts, which the runner's C locale guarantees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

struct GitRemoteEntry {
  std::string name;
  std::string url;
  std::string type;
  bool operator==(const GitRemoteEntry&) const = default;
};

struct GitRemote {
  std::string name;
  std::string url;
  std::string fetch_url;
  std::string push_url;
  bool operator==(const GitRemote&) const = default;
};

// Lines of `remote -v`; remotes folded per name in first-seen order.
std::vector<GitRemoteEntry> parse_remote_lines(std::string_view text);
std::vector<GitRemote> fold_remotes(std::string_view text);

Result<std::vector<GitRemoteEntry>> remote_list(std::string_view repo);
Result<std::vector<GitRemote>> get_remotes(std::string_view repo);

Result<std::string> fetch(std::string_view repo, const std::optional<std::string>& remote);
Result<std::string> pull(std::string_view repo, const std::optional<std::string>& remote,
                         const std::optional<std::string>& branch);
Result<std::string> push(std::string_view repo, const std::optional<std::string>& remote,
                         const std::optional<std::string>& branch);

struct GitPullResult {
  bool success = false;
  std::vector<std::string> conflicts;
  bool fast_forward = false;
  std::optional<std::string> merge_commit;
};

struct GitPushResult {
  bool success = false;
  std::vector<std::string> rejected;
  bool new_branch = false;
};

struct GitMergeResult {
  bool success = false;
  std::vector<std::string> conflicts;
};

// Paths with unresolved conflicts.
Result<std::vector<std::string>> conflicted_files(std::string_view repo);
Result<GitPullResult> pull_detailed(std::string_view repo, const std::string& remote,
                                    const std::string& branch, bool rebase);
Result<GitPushResult> push_detailed(std::string_view repo, const std::string& remote,
                                    const std::string& branch, bool force);
// The "rejected" lines of push's error output, trimmed.
std::vector<std::string> rejected_lines(std::string_view err);

Result<GitMergeResult> merge(std::string_view repo, const std::string& branch);
Result<GitMergeResult> rebase(std::string_view repo, const std::string& onto);

} // namespace tarn::git
