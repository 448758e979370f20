// Status records and the staging operations.
#include "tarn/git/status.hpp"

#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

// Every letter without a case of its own ends as Modified, which takes in 'M' itself and 'T', a
// change of file type.
GitFileStatus from_letter(char c) {
  switch (c) {
  case 'A':
    return GitFileStatus::Added;
  case 'C':
    return GitFileStatus::Copied;
  case 'D':
    return GitFileStatus::Deleted;
  case 'R':
    return GitFileStatus::Renamed;
  default:
    return GitFileStatus::Modified;
  }
}

// The path of a "?" or "!" record: the line from its third byte on.
std::string_view short_record_path(std::string_view line) {
  // Two bytes precede the path in "? name", so a shorter line has none. A continuation byte at the
  // third position would make the slice begin inside a character; that also gives an empty path.
  if (line.size() < 3 || (static_cast<unsigned char>(line[2]) & 0xC0) == 0x80)
    return {};
  return line.substr(2);
}

Result<void> discard(Result<std::string> r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// "--" is added even for an empty list. It keeps git from reading a file name as an option or a
// revision.
Args with_files(Args args, const std::vector<std::string>& files) {
  args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

} // namespace

std::string_view status_word(GitFileStatus s) {
  switch (s) {
  case GitFileStatus::Modified:
    return "modified";
  case GitFileStatus::Added:
    return "added";
  case GitFileStatus::Deleted:
    return "deleted";
  case GitFileStatus::Renamed:
    return "renamed";
  case GitFileStatus::Untracked:
    return "untracked";
  case GitFileStatus::Ignored:
    return "ignored";
  case GitFileStatus::Conflicted:
    return "conflicted";
  case GitFileStatus::Copied:
    return "copied";
  }
  // Reached only by a value outside the enumerators.
  return "modified";
}

std::vector<GitStatusEntry> parse_status(std::string_view text) {
  std::vector<GitStatusEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty())
      return;
    switch (line[0]) {
    case '1': {
      // An ordinary record has eight fields before the path. The limit of 9 keeps spaces in the
      // path, so "my file.txt" arrives whole in f[8].
      auto f = split_n(line, ' ', 9);
      if (f.size() < 9)
        return;
      std::string_view xy = f[1];
      GitStatusEntry e{std::string(f[8]), GitFileStatus::Modified, false};
      if (!xy.empty()) {
        // x is the index column and y the work tree column, with '.' for unchanged. ".M" gives
        // Modified and not staged; "A." gives Added and staged. "AM" gives a single entry, Added
        // and staged, as the index letter takes precedence.
        char x = xy[0], y = xy.size() > 1 ? xy[1] : '.';
        e.staged = x != '.';
        e.status = from_letter(x == '.' ? y : x);
      }
      entries.push_back(std::move(e));
      return;
    }
    case '2': {
      // A rename record has one more field before the paths, and its last field is "new<tab>old".
      // Only the new path is kept; without a tab find returns npos and substr takes everything.
      auto f = split_n(line, ' ', 10);
      if (f.size() < 10)
        return;
      std::string_view paths = f[9];
      std::string_view path = paths.substr(0, paths.find('\t'));
      entries.push_back(
          {std::string(path), GitFileStatus::Renamed, !f[1].empty() && f[1][0] != '.'});
      return;
    }
    case 'u': {
      // An unmerged record carries modes and hashes for three stages, which puts the path in the
      // eleventh field.
      auto f = split_n(line, ' ', 11);
      if (f.size() < 11)
        return;
      entries.push_back({std::string(f[10]), GitFileStatus::Conflicted, false});
      return;
    }
    case '?':
      entries.push_back({std::string(short_record_path(line)), GitFileStatus::Untracked, false});
      return;
    case '!':
      entries.push_back({std::string(short_record_path(line)), GitFileStatus::Ignored, false});
      return;
    default:
      // Covers header lines, which begin with '#'.
      return;
    }
  });
  return entries;
}

Result<std::vector<GitStatusEntry>> status(std::string_view repo) {
  // Version 2 of the porcelain format is what parse_status splits. -uall names each file inside an
  // untracked directory instead of the directory alone.
  auto out = run_git(repo, {"status", "--porcelain=v2", "-uall"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_status(*out);
}

Result<std::string> current_branch(std::string_view repo) {
  // With a detached HEAD git answers "HEAD", and that word is returned as the branch.
  auto out = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return std::string(trim(*out));
}

// Only the exit status counts, not the printed word. A git that could not be started also gives
// false.
bool is_repo(std::string_view dir) {
  const Args args{"rev-parse", "--is-inside-work-tree"};
  auto run = run_raw(dir, args);
  return run && run->success();
}

Result<void> add(std::string_view repo, const std::vector<std::string>& files) {
  return discard(run_git(repo, with_files({"add"}, files)));
}

// Two runs: the commit, then a lookup of the HEAD it produced. An error from the lookup does not
// mean that nothing was committed.
Result<std::string> commit(std::string_view repo, const std::string& message) {
  if (auto r = run_git(repo, {"commit", "-m", message}); !r)
    return std::unexpected(std::move(r.error()));
  auto head = run_git(repo, {"rev-parse", "HEAD"});
  if (!head)
    return std::unexpected(std::move(head.error()));
  return std::string(trim(*head));
}

Result<void> restore(std::string_view repo, const std::vector<std::string>& files,
                     const std::optional<std::string>& source, bool staged, bool worktree) {
  // With neither flag git restores the work tree. Without a source it takes the content from the
  // index, or from HEAD once --staged is given.
  Args args{"restore"};
  if (staged)
    args.push_back("--staged");
  if (worktree)
    args.push_back("--worktree");
  // Joined with '=' so that the value stays part of this option even if it starts with a dash.
  if (source)
    args.push_back("--source=" + *source);
  return discard(run_git(repo, with_files(std::move(args), files)));
}

// Sets index entries back to HEAD and leaves the files on disk alone. An empty list sets no path
// limit, so the whole index is reset.
Result<void> reset(std::string_view repo, const std::vector<std::string>& files) {
  return discard(run_git(repo, with_files({"reset", "HEAD"}, files)));
}

Result<void> clean(std::string_view repo, const std::vector<std::string>& files, bool dirs) {
  // By default git refuses to clean without -f. Untracked directories are left in place unless -d
  // is added.
  Args args{"clean", "-f"};
  if (dirs)
    args.push_back("-d");
  return discard(run_git(repo, with_files(std::move(args), files)));
}

} // namespace tarn::git
