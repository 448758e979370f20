// The argument guard, the content readers and clone.
#include "tarn/git/guard.hpp"

#include <algorithm>
#include <array>

#include "tarn/git/text.hpp"
#include "tarn/process/process.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::git {
namespace {

constexpr std::array<std::string_view, 45> kAllowedSubcommands{
    "add",          "am",        "apply",       "archive",     "bisect",    "blame",
    "branch",       "cat-file",  "cherry-pick", "checkout",    "clean",     "clone",
    "commit",       "describe",  "diff",        "diff-tree",   "fetch",     "for-each-ref",
    "format-patch", "gc",        "grep",        "hash-object", "init",      "log",
    "ls-files",     "ls-remote", "ls-tree",     "merge",       "pack-refs", "prune",
    "pull",         "push",      "rebase",      "reflog",      "remote",    "reset",
    "revert",       "rev-parse", "shortlog",    "show",        "stash",     "status",
    "submodule",    "tag",       "worktree"};

// Refused when equal to the argument's lower-cased form or followed there by "=".
constexpr std::array<std::string_view, 6> kDeniedFlags{
    "-c", "--exec", "--upload-pack", "--receive-pack", "--config", "--exec-path"};

// Long options that run a program, read configuration or write a file; git accepts any unique
// abbreviation of a long option, so a prefix of three or more characters is refused too.
//   --exec, --exec-path          rebase --exec=<cmd>, git --exec-path=<dir>
//   --upload-pack, --receive-pack  fetch/clone/push --upload-pack=<cmd>
//   --config                      clone --config core.sshCommand=<cmd>
//   --template                    clone --template=<dir> (its hooks run)
//   --output, --output-directory  log/diff/show --output=<file>, format-patch -o <dir>
//   --open-files-in-pager         grep --open-files-in-pager=<cmd>
constexpr std::array<std::string_view, 9> kDeniedLongOptions{
    "--exec",     "--exec-path", "--upload-pack",      "--receive-pack",       "--config",
    "--template", "--output",    "--output-directory", "--open-files-in-pager"};

// Short options that take a program or file, per subcommand, found anywhere in a cluster
// ("-qu<cmd>") or as an attached value ("-ccore.x=y").
//   clone -c <config>, -u <upload-pack>; rebase -x <cmd>; grep -O<pager>;
//   format-patch -o <dir>; archive -o <file>
struct ShortRule {
  std::string_view subcommand;
  std::string_view letters;
};
constexpr std::array<ShortRule, 5> kDeniedShortOptions{
    {{"clone", "cu"}, {"rebase", "x"}, {"grep", "O"}, {"format-patch", "o"}, {"archive", "o"}}};

// Later words that make a subcommand run a program: bisect run <cmd>, submodule foreach <cmd>.
struct WordRule {
  std::string_view subcommand;
  std::string_view word;
};
constexpr std::array<WordRule, 2> kDeniedWords{{{"bisect", "run"}, {"submodule", "foreach"}}};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool denied(std::string_view subcommand, const std::string& arg) {
  const std::string lower = text::to_lower(arg);
  for (std::string_view flag : kDeniedFlags)
    if (lower == flag ||
        (lower.starts_with(flag) && lower.size() > flag.size() && lower[flag.size()] == '='))
      return true;
  if (lower.starts_with("--")) {
    std::string_view name = std::string_view(lower).substr(0, lower.find('='));
    if (name.size() >= 3)
      for (std::string_view option : kDeniedLongOptions)
        if (option.starts_with(name))
          return true;
  }
  if (arg.size() >= 2 && arg[0] == '-' && is_letter(arg[1]))
    for (const auto& rule : kDeniedShortOptions)
      if (rule.subcommand == subcommand && arg.find_first_of(rule.letters, 1) != std::string::npos)
        return true;
  for (const auto& rule : kDeniedWords)
    if (rule.subcommand == subcommand && arg == rule.word)
      return true;
  return false;
}

Result<RawRun> checked_run(Result<RawRun> run, std::string_view prefix) {
  if (run && !run->success())
    return std::unexpected(GitError::command_failed(std::string(prefix) + failure_text(run->err)));
  return run;
}

} // namespace

std::optional<GitError> check_args(std::span<const std::string> args) {
  // Git would get each argument cut at a NUL, not the text checked here: refuse as the process
  // layer would, before comparing anything.
  for (const auto& arg : args)
    if (arg.find('\0') != std::string::npos)
      return GitError::spawn_refused(std::string(process::kNulByteText));
  const std::string subcommand = args.empty() ? std::string() : args[0];
  if (std::find(kAllowedSubcommands.begin(), kAllowedSubcommands.end(), subcommand) ==
      kAllowedSubcommands.end())
    return GitError::command_failed("git subcommand '" + subcommand + "' is not allowed");
  for (std::size_t i = 1; i < args.size(); ++i)
    if (denied(subcommand, args[i]))
      return GitError::flag_not_allowed(args[i]);
  return std::nullopt;
}

Result<std::string> run_checked(std::string_view repo, std::span<const std::string> args,
                                Config config) {
  if (auto refusal = check_args(args))
    return std::unexpected(std::move(*refusal));
  return run_git(repo, args, config);
}

Result<std::string> diff_staged_file(std::string_view repo, const std::string& file) {
  return run_git(repo, {"diff", "--staged", "--", file});
}

Result<std::string> show_file_at_head(std::string_view repo, const std::string& file) {
  const Args args{"show", "HEAD:" + file};
  auto run = checked_run(run_raw(repo, args), "git show error: ");
  if (!run)
    return std::unexpected(std::move(run.error()));
  return std::move(run->out);
}

Result<void> clone(const std::string& url, const std::string& destination) {
  for (std::string_view part : split_n(destination, '/', SIZE_MAX))
    if (part == "..")
      return std::unexpected(GitError::command_failed("clone destination must not contain '..'"));
  const Args first{"clone", "--no-checkout", "--", url, destination};
  if (auto run = checked_run(run_raw("", first), "git clone error: "); !run)
    return std::unexpected(std::move(run.error()));
  const Args second{"-c", "core.hooksPath=/dev/null", "checkout"};
  if (auto run = checked_run(run_raw(destination, second), "git checkout error: "); !run)
    return std::unexpected(std::move(run.error()));
  return {};
}

} // namespace tarn::git
