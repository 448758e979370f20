// The git runner. Every git child starts the same way: program "git" from PATH, each argument
// passed as one argument (no shell), the given working directory, standard input on /dev/null,
// both outputs read to their end together, in a new session without a controlling terminal,
// with LC_ALL=C (and LANGUAGE unset) so git's texts are English in every locale. No time limit.
// The wait happens on the calling thread, which for the git commands is a blocking-pool thread.
//
// The readers parse what git prints, and a user's configuration can reshape it (colours,
// columns, quoting, signatures, prefixes, an external diff, another output encoding). Runs are
// therefore pinned by default: those keys are set back to git's built-in defaults for the run,
// and the commands that take them get --no-color and --no-ext-diff. Everything else (hooks,
// credentials, merge drivers, diff.algorithm, ...) stays the user's. The pass-through of git_run
// and the `git config` readers run with the user's configuration whole.
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/error.hpp"

namespace tarn::git {

template <class T> using Result = std::expected<T, GitError>;
using Args = std::vector<std::string>;

enum class Config {
  pinned, // presentation keys at git's defaults (every reader)
  user,   // the user's configuration whole (git_run, `git config`)
};

// The keys a pinned run sets, as `-c` values ("color.ui=auto", ...), in the order passed.
std::span<const std::string_view> pinned_keys();
// The command line of a pinned run: `-c` with each pinned key before `args`, and the flags of
// the subcommand (found after git's own leading options) right behind its words.
Args pinned_args(std::span<const std::string> args);

// One finished git run: its exit code (-1 when a signal ended it) and both outputs as bytes.
struct RawRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// Starts git in `dir` (empty: the program's own working directory) and waits for it. Fails only
// when git cannot be started or waited for.
Result<RawRun> run_raw(std::string_view dir, std::span<const std::string> args,
                       Config config = Config::pinned);

// Standard output as text on exit 0; otherwise CommandFailed with the trimmed, lossily decoded
// standard error. Output that is not UTF-8 is InvalidUtf8.
Result<std::string> run_git(std::string_view dir, std::span<const std::string> args,
                            Config config = Config::pinned);
inline Result<std::string> run_git(std::string_view dir, std::initializer_list<std::string> args,
                                   Config config = Config::pinned) {
  return run_git(dir, std::span<const std::string>(args.begin(), args.size()), config);
}

// Standard error decoded with replacement and trimmed of white space: git's failure message.
std::string failure_text(std::string_view err);

} // namespace tarn::git
