// Starting git: the one place that creates git children, through the platform process layer.
#include <csignal>

#include "tarn/git/runner.hpp"
#include "tarn/process/process.hpp"

namespace tarn::git {

Result<RawRun> run_raw(std::string_view dir, std::span<const std::string> args, Config config) {
  process::Command cmd;
  cmd.program = "git";
  if (config == Config::pinned)
    cmd.args = pinned_args(args);
  else
    cmd.args.assign(args.begin(), args.end());
  if (!dir.empty())
    cmd.cwd = std::string(dir);
  // English texts in every locale: the outcome readers look for git's own words.
  cmd.env_remove = {"LANGUAGE"};
  cmd.env = {{"LC_ALL", "C"}};
  cmd.stdin_mode = process::Stdio::null;
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::pipe;
  // No controlling terminal: neither git nor ssh can stop to prompt on one.
  cmd.group = process::Group::session;
  // Should the core end mid-command, SIGTERM lets git remove its lock files (index.lock and the
  // like) on its way out; SIGKILL would leave them and block the user's next git command.
  cmd.parent_death_signal = SIGTERM;
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(child.error().nul_byte ? GitError::spawn_refused(child.error().message())
                                                  : GitError::spawn(child.error().code));
  auto done = process::collect(std::move(*child));
  if (!done)
    return std::unexpected(GitError::spawn(done.error()));
  RawRun run;
  run.exit_code = done->status && done->status->signal == 0 ? done->status->code : -1;
  run.out = std::move(done->stdout_bytes);
  run.err = std::move(done->stderr_bytes);
  return run;
}

} // namespace tarn::git
