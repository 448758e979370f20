// Caller-chosen git argument lists go through one guard: the subcommand must be on the
// allow-list, and no argument may be a form through which git runs another program, reads other
// configuration or writes a file of the caller's choosing. Also the content readers (staged diff
// of a file, a file's bytes at HEAD) and clone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

// The refusal for `args`, or nothing when the guard admits it. An argument holding a NUL byte is
// refused first, in the form of a refused start ("failed to execute git: nul byte found in
// provided data").
std::optional<GitError> check_args(std::span<const std::string> args);
// Checks, then runs the whole list with run_git: with the user's configuration for git_run's
// pass-through, pinned for git_diff (whose text the interface reads as a diff).
Result<std::string> run_checked(std::string_view repo, std::span<const std::string> args,
                                Config config);

Result<std::string> diff_staged_file(std::string_view repo, const std::string& file);
// The file's bytes in the commit at HEAD, unchecked.
Result<std::string> show_file_at_head(std::string_view repo, const std::string& file);

// Clones without checkout (in the program's working directory), then checks out in the
// destination with hooks turned away. A ".." component in the destination is refused.
Result<void> clone(const std::string& url, const std::string& destination);

} // namespace tarn::git
