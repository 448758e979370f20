// The command line of a pinned git run: the presentation keys set back to git's built-in
// defaults with `-c` (which wins over every configuration file and GIT_CONFIG_* variable), and
// --no-color / --no-ext-diff behind the subcommands that take them.
//
// diff.external is not among the `-c` values: git has no value for "unset", and an empty one
// names a program that cannot start. --no-ext-diff on every command that would run it (diff,
// log, show, stash show) turns it off instead, together with GIT_EXTERNAL_DIFF.
#include <array>
#include <string_view>

#include "tarn/git/runner.hpp"

namespace tarn::git {
namespace {

constexpr std::array<std::string_view, 15> kPinned{
    // "auto" colours only a terminal or git's own pager, and git never has either here.
    "color.ui=auto", "color.diff=auto", "color.branch=auto", "color.status=auto", "color.grep=auto",
    "color.showBranch=auto",
    // Listings in columns fold branches and tags into one line.
    "column.ui=never",
    // Paths with bytes above 0x7f in C-style quotes, git's own form.
    "core.quotePath=true",
    // A signature check's report would land among the lines of a log format.
    "log.showSignature=false", "log.decorate=auto", "format.pretty=medium",
    // Diff headers as "a/…" and "b/…", paths from the top of the work tree.
    "diff.noprefix=false", "diff.mnemonicPrefix=false", "diff.relative=false",
    // The runner's output must be UTF-8 whatever a commit was written in.
    "i18n.logOutputEncoding=UTF-8"};

// Flags added right behind the words of a subcommand; `action` is a second word when the
// subcommand has actions of its own.
struct CommandFlags {
  std::string_view command;
  std::string_view action;
  bool ext_diff;
};
constexpr std::array<CommandFlags, 7> kCommandFlags{{{"diff", "", true},
                                                     {"log", "", true},
                                                     {"show", "", true},
                                                     {"branch", "", false},
                                                     {"tag", "", false},
                                                     {"stash", "list", true},
                                                     {"stash", "show", true}}};

// Where the subcommand stands: after git's own options, "-c <key=value>" and "-C <dir>" with
// their values.
std::size_t subcommand_index(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-"))
    i += args[i] == "-c" || args[i] == "-C" ? 2 : 1;
  return i;
}

} // namespace

std::span<const std::string_view> pinned_keys() {
  return kPinned;
}

Args pinned_args(std::span<const std::string> args) {
  Args out;
  out.reserve(2 * kPinned.size() + args.size() + 2);
  for (std::string_view key : kPinned) {
    out.emplace_back("-c");
    out.emplace_back(key);
  }
  const std::size_t at = subcommand_index(args);
  std::size_t insert = args.size(); // nothing to add unless a row below matches
  const CommandFlags* flags = nullptr;
  if (at < args.size())
    for (const auto& row : kCommandFlags) {
      if (row.command != args[at])
        continue;
      if (row.action.empty()) {
        insert = at + 1;
      } else if (at + 1 < args.size() && row.action == args[at + 1]) {
        insert = at + 2;
      } else {
        continue;
      }
      flags = &row;
      break;
    }
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(insert));
  if (flags) {
    out.emplace_back("--no-color");
    if (flags->ext_diff)
      out.emplace_back("--no-ext-diff");
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(insert), args.end());
  return out;
}

} // namespace tarn::git
