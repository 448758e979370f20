// Branch, tag and stash listings and operations.
#include "tarn/git/refs.hpp"

#include <tuple>

#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

// For commands whose output nobody needs: an error is passed on and the text of a success is
// dropped.
Result<void> discard(Result<std::string> r) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// Takes any run of either bracket off both ends, since splitting at commas leaves the pair on
// different pieces: "[ahead 2" becomes "ahead 2" and "behind 1]" becomes "behind 1".
std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']'))
    s.remove_suffix(1);
  return s;
}

// Text that is no number, or one above UINT32_MAX, counts as 0.
std::uint32_t count_or_zero(std::string_view s) {
  return static_cast<std::uint32_t>(parse_unsigned(trim(s), UINT32_MAX).value_or(0));
}

} // namespace

std::vector<GitBranchEntry> branch_entries(std::string_view text) {
  std::vector<GitBranchEntry> out;
  for_each_line(text, [&](std::string_view line) {
    // A line with "->" is a symbolic ref such as "remotes/origin/HEAD -> origin/main", which only
    // points at a branch listed on its own.
    if (line.empty() || line.find("->") != std::string_view::npos)
      return;
    GitBranchEntry e;
    e.current = line[0] == '*';
    // The star goes before the trim, as the space behind it becomes leading white space only then:
    // "* main" ends as "main".
    while (!line.empty() && line[0] == '*')
      line.remove_prefix(1);
    line = trim(line);
    e.remote = line.starts_with("remotes/");
    // The prefix is dropped after e.remote has recorded it, so "remotes/origin/main" is stored as
    // "origin/main" with remote set.
    while (line.starts_with("remotes/"))
      line.remove_prefix(8);
    e.name = std::string(line);
    out.push_back(std::move(e));
  });
  return out;
}

// Reads "[ahead 2, behind 1]" as {2, 1}. A side that is not mentioned stays 0, and text with
// neither word, such as "[gone]" or an empty field, gives {0, 0}.
std::pair<std::uint32_t, std::uint32_t> parse_track(std::string_view track) {
  std::uint32_t ahead = 0, behind = 0;
  if (track.find("ahead") == std::string_view::npos &&
      track.find("behind") == std::string_view::npos)
    return {0, 0};
  for (std::string_view piece : split_n(track, ',', SIZE_MAX)) {
    piece = strip_brackets(trim(piece));
    if (piece.starts_with("ahead "))
      ahead = count_or_zero(piece.substr(6));
    else if (piece.starts_with("behind "))
      behind = count_or_zero(piece.substr(7));
  }
  return {ahead, behind};
}

std::vector<GitBranch> parse_branches(std::string_view text) {
  std::vector<GitBranch> out;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty())
      return;
    // The limit of 6 leaves every further '|' in the last field, so free text there survives
    // whole: "a|b|c|d|e|f|g" ends with "f|g". Lines with fewer fields are skipped.
    auto f = split_n(line, '|', 6);
    if (f.size() < 6)
      return;
    GitBranch b;
    b.is_current = trim(f[0]) == "*";
    b.name = std::string(f[1]);
    b.is_remote = f[1].find('/') != std::string_view::npos;
    if (!f[2].empty())
      b.upstream = std::string(f[2]);
    std::tie(b.ahead, b.behind) = parse_track(f[3]);
    b.last_commit = std::string(f[4]) + " " + std::string(f[5]);
    out.push_back(std::move(b));
  });
  return out;
}

Result<std::vector<GitBranchEntry>> branches(std::string_view repo) {
  auto out = run_git(repo, {"branch", "-a"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return branch_entries(*out);
}

Result<std::vector<GitBranch>> list_branches(std::string_view repo, bool all) {
  Args args{"branch", std::string(kBranchFormat)};
  if (all)
    args.push_back("-a");
  auto out = run_git(repo, args);
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_branches(*out);
}

// checkout -b creates the branch and switches to it in one step. Without a start point git begins
// at the current HEAD.
Result<void> create_branch(std::string_view repo, const std::string& name,
                           const std::optional<std::string>& start_point) {
  Args args{"checkout", "-b", name};
  if (start_point)
    args.push_back(*start_point);
  return discard(run_git(repo, args));
}

Result<void> checkout_file(std::string_view repo, const std::string& treeish,
                           const std::vector<std::string>& files) {
  // Everything behind "--" is a path to git, even a file that shares its name with a branch or
  // starts with a dash.
  Args args{"checkout", treeish, "--"};
  args.insert(args.end(), files.begin(), files.end());
  return discard(run_git(repo, args));
}

std::vector<GitTag> tag_entries(std::string_view text) {
  std::vector<GitTag> out;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty())
      return;
    // split_n returns at least one part, so f[0] exists even on a line without a tab. Tabs beyond
    // the second stay in the message.
    auto f = split_n(line, '\t', 3);
    GitTag t;
    t.hash = std::string(f[0]);
    if (f.size() > 1)
      t.name = std::string(f[1]);
    if (f.size() > 2 && !f[2].empty())
      t.message = std::string(f[2]);
    out.push_back(std::move(t));
  });
  return out;
}

Result<void> create_tag(std::string_view repo, const std::string& name,
                        const std::optional<std::string>& message) {
  // A message makes an annotated tag, and -m supplies it so that git opens no editor. Without one
  // the tag is lightweight, a bare name for HEAD.
  if (message)
    return discard(run_git(repo, {"tag", "-a", name, "-m", *message}));
  return discard(run_git(repo, {"tag", name}));
}

Result<std::vector<GitTag>> list_tags(std::string_view repo) {
  auto out = run_git(repo, {"tag", "-l", std::string(kTagFormat)});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return tag_entries(*out);
}

// The words match exactly and in lower case; anything else gives no action and is left to the
// caller.
std::optional<StashAction> stash_action(std::string_view word) {
  if (word == "push")
    return StashAction::Push;
  if (word == "pop")
    return StashAction::Pop;
  if (word == "list")
    return StashAction::List;
  if (word == "drop")
    return StashAction::Drop;
  return std::nullopt;
}

// The form parse_stash_list reads back: index 2 gives "stash@{2}".
std::string stash_selector(std::uint64_t index) {
  return "stash@{" + std::to_string(index) + "}";
}

std::vector<GitStashEntry> parse_stash_list(std::string_view text) {
  std::vector<GitStashEntry> out;
  std::string_view group[3];
  std::size_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    group[n++] = line;
    if (n < 3)
      return;
    n = 0;
    GitStashEntry e;
    std::string_view sel = group[0];
    // "stash@{" is 7 bytes and "}" one more, so a size above 8 means there is something between
    // them. "stash@{12}" has 10 bytes, and substr(7, 2) is "12". Text there that is no number
    // gives index 0.
    if (sel.size() > 8 && sel.starts_with("stash@{") && sel.ends_with("}"))
      e.index = parse_unsigned(sel.substr(7, sel.size() - 8)).value_or(0);
    std::string_view subject = group[1];
    // Stays empty for a subject with neither of git's two prefixes; such a subject becomes the
    // message whole and e.branch is not set.
    std::optional<std::string_view> rest;
    if (subject.starts_with("WIP on "))
      rest = subject.substr(7);
    else if (subject.starts_with("On "))
      rest = subject.substr(3);
    if (!rest) {
      e.message = std::string(subject);
    } else if (auto at = rest->find(": "); at != std::string_view::npos) {
      // Cutting at the first ": " is enough because a branch name can hold neither a colon nor a
      // space. "WIP on main: 1a2b3c4 Fix: x" gives branch "main" and message "1a2b3c4 Fix: x".
      e.branch = std::string(rest->substr(0, at));
      e.message = std::string(rest->substr(at + 2));
    } else {
      e.message = std::string(*rest);
    }
    e.date = std::string(group[2]);
    out.push_back(std::move(e));
  });
  return out;
}

// Only Push uses the message; the other actions ignore it. Pop and Drop name no entry, so git
// takes the newest one.
Result<std::string> stash(std::string_view repo, StashAction action,
                          const std::optional<std::string>& message) {
  switch (action) {
  case StashAction::Push:
    if (message)
      return run_git(repo, {"stash", "push", "-m", *message});
    return run_git(repo, {"stash", "push"});
  case StashAction::Pop:
    return run_git(repo, {"stash", "pop"});
  case StashAction::List:
    return run_git(repo, {"stash", "list"});
  case StashAction::Drop:
    return run_git(repo, {"stash", "drop"});
  }
  // Reached only by a value outside the enumerators, for which the harmless listing is run.
  return run_git(repo, {"stash", "list"});
}

Result<std::vector<GitStashEntry>> stash_list(std::string_view repo) {
  // Three lines for each entry, selector, subject and date, matching the group size in
  // parse_stash_list.
  auto out = run_git(repo, {"stash", "list", "--format=%gd%n%gs%n%aI"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_stash_list(*out);
}

} // namespace tarn::git
