// Working-tree status (porcelain v2), the current branch, the work-tree test, and the staging
// operations (add, commit, restore, reset, clean).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

enum class GitFileStatus {
  Modified,
  Added,
  Deleted,
  Renamed,
  Untracked,
  Ignored,
  Conflicted,
  Copied
};
std::string_view status_word(GitFileStatus s);

struct GitStatusEntry {
  std::string path; // as git prints it (C-quoting kept)
  GitFileStatus status = GitFileStatus::Modified;
  bool staged = false;
  bool operator==(const GitStatusEntry&) const = default;
};

struct GitStatus {
  std::string branch;
  std::vector<GitStatusEntry> changes;
};

// Reads `status --porcelain=v2` output; lines it does not recognise are skipped.
std::vector<GitStatusEntry> parse_status(std::string_view text);

Result<std::vector<GitStatusEntry>> status(std::string_view repo);
Result<std::string> current_branch(std::string_view repo);
// Whether git, started in `dir`, says it is inside a work tree. Never fails.
bool is_repo(std::string_view dir);

Result<void> add(std::string_view repo, const std::vector<std::string>& files);
// The new commit's full hash.
Result<std::string> commit(std::string_view repo, const std::string& message);
Result<void> restore(std::string_view repo, const std::vector<std::string>& files,
                     const std::optional<std::string>& source, bool staged, bool worktree);
Result<void> reset(std::string_view repo, const std::vector<std::string>& files);
Result<void> clean(std::string_view repo, const std::vector<std::string>& files, bool dirs);

} // namespace tarn::git
