// run_git over the raw run: exit status and UTF-8 checks.
#include "tarn/git/runner.hpp"

#include "tarn/git/text.hpp"
#include "tarn/utf8.hpp"

namespace tarn::git {

std::string failure_text(std::string_view err) {
  return std::string(trim(utf8_lossy(err)));
}

Result<std::string> run_git(std::string_view dir, std::span<const std::string> args,
                            Config config) {
  // The exit status is checked before the encoding, so a failed command is reported with git's own
  // message even if its output is malformed. stderr never fails the UTF-8 check, because
  // failure_text converts it lossily.
  auto run = run_raw(dir, args, config);
  if (!run)
    return std::unexpected(std::move(run.error()));
  if (!run->success())
    return std::unexpected(GitError::command_failed(failure_text(run->err)));
  if (auto bad = utf8_error(run->out))
    return std::unexpected(GitError::invalid_utf8(std::move(run->out), *bad));
  return std::move(run->out);
}

} // namespace tarn::git
