// Reply writers of the git commands' record lists.
#pragma once

#include <vector>

#include "tarn/app/call.hpp"
#include "tarn/git/log.hpp"

namespace tarn::app {

// Compact array; "hash", "message", "author", "date" always, then "parent_hashes", "email",
// "files_changed", "insertions", "deletions" only where the entry has them (never null).
Reply json_reply_git_commits(const std::vector<git::GitLogEntry>& entries);

} // namespace tarn::app
