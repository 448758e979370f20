// Remotes and synchronisation.
#include "tarn/git/remote.hpp"

#include <unordered_map>

#include "tarn/git/text.hpp"
#include "tarn/utf8.hpp"

namespace tarn::git {
namespace {

// The views point into the text being read and must not outlive it; the callers copy what they
// keep.
struct RemoteLine {
  std::string_view name, url, kind;
};

// The common reader behind parse_remote_lines and fold_remotes. A line "origin<tab>url (push)"
// reaches f as name "origin", the url, and kind "push" without its parentheses. Lines with fewer
// than three words are skipped, and words past the third are ignored.
template <class F> void for_each_remote_line(std::string_view text, F&& f) {
  for_each_line(text, [&](std::string_view line) {
    auto words = split_white(line);
    if (words.size() < 3)
      return;
    std::string_view kind = words[2];
    while (!kind.empty() && (kind.front() == '(' || kind.front() == ')'))
      kind.remove_prefix(1);
    while (!kind.empty() && (kind.back() == '(' || kind.back() == ')'))
      kind.remove_suffix(1);
    f(RemoteLine{words[0], words[1], kind});
  });
}

// Git tells these arguments apart by position alone, so a comes before b; an absent value adds
// nothing and leaves the choice to git's configuration.
Args optional_args(Args args, const std::optional<std::string>& a,
                   const std::optional<std::string>& b = std::nullopt) {
  if (a)
    args.push_back(*a);
  if (b)
    args.push_back(*b);
  return args;
}

// Uses run_raw because a nonzero exit is an expected outcome here, not an error. The unmerged
// paths are then asked for separately. When git fails without leaving any, the result is a failure
// with an empty conflict list.
Result<GitMergeResult> merge_like(std::string_view repo, const Args& args) {
  auto run = run_raw(repo, args);
  if (!run)
    return std::unexpected(std::move(run.error()));
  if (run->success())
    return GitMergeResult{true, {}};
  auto conflicts = conflicted_files(repo);
  if (!conflicts)
    return std::unexpected(std::move(conflicts.error()));
  return GitMergeResult{false, std::move(*conflicts)};
}

} // namespace

std::vector<GitRemoteEntry> parse_remote_lines(std::string_view text) {
  std::vector<GitRemoteEntry> out;
  for_each_remote_line(text, [&](const RemoteLine& l) {
    out.push_back({std::string(l.name), std::string(l.url), std::string(l.kind)});
  });
  return out;
}

// Git prints a fetch and a push line for a remote; both land in one entry, and the entries keep
// the order in which names first appear.
std::vector<GitRemote> fold_remotes(std::string_view text) {
  std::vector<GitRemote> out;
  // The keys are views into text, not into out, so growth of out cannot invalidate them. The
  // values are positions for the same reason: a pointer would dangle once push_back reallocates.
  std::unordered_map<std::string_view, std::size_t> index;
  for_each_remote_line(text, [&](const RemoteLine& l) {
    // out.size() is the slot the push_back below will fill. For a known name try_emplace changes
    // nothing and returns the earlier position.
    auto [it, fresh] = index.try_emplace(l.name, out.size());
    if (fresh)
      out.push_back({std::string(l.name), {}, {}, {}});
    GitRemote& r = out[it->second];
    if (l.kind == "push")
      r.push_url = std::string(l.url);
    else if (l.kind == "fetch")
      r.fetch_url = std::string(l.url);
  });
  // Runs after all lines are in, because the fetch URL wins whichever line came first; the push
  // URL stands in only where there is none.
  for (auto& r : out)
    r.url = r.fetch_url.empty() ? r.push_url : r.fetch_url;
  return out;
}

Result<std::vector<GitRemoteEntry>> remote_list(std::string_view repo) {
  auto out = run_git(repo, {"remote", "-v"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_remote_lines(*out);
}

Result<std::vector<GitRemote>> get_remotes(std::string_view repo) {
  auto out = run_git(repo, {"remote", "-v"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return fold_remotes(*out);
}

Result<std::string> fetch(std::string_view repo, const std::optional<std::string>& remote) {
  return run_git(repo, optional_args({"fetch"}, remote));
}

Result<std::string> pull(std::string_view repo, const std::optional<std::string>& remote,
                         const std::optional<std::string>& branch) {
  return run_git(repo, optional_args({"pull"}, remote, branch));
}

Result<std::string> push(std::string_view repo, const std::optional<std::string>& remote,
                         const std::optional<std::string>& branch) {
  return run_git(repo, optional_args({"push"}, remote, branch));
}

Result<std::vector<std::string>> conflicted_files(std::string_view repo) {
  // The U filter keeps unmerged paths only, so an empty list means that the index holds no
  // conflict.
  auto out = run_git(repo, {"diff", "--name-only", "--diff-filter=U"});
  if (!out)
    return std::unexpected(std::move(out.error()));
  std::vector<std::string> paths;
  for_each_line(*out, [&](std::string_view line) {
    if (!line.empty())
      paths.emplace_back(line);
  });
  return paths;
}

Result<GitPullResult> pull_detailed(std::string_view repo, const std::string& remote,
                                    const std::string& branch, bool rebase) {
  Args args{"pull", remote, branch};
  if (rebase)
    args.push_back("--rebase");
  // As in merge_like, a pull that exits nonzero is reported through the result; only a failure to
  // run git, or to list the conflicts, becomes an error.
  auto run = run_raw(repo, args);
  if (!run)
    return std::unexpected(std::move(run.error()));
  GitPullResult r;
  if (!run->success()) {
    auto conflicts = conflicted_files(repo);
    if (!conflicts)
      return std::unexpected(std::move(conflicts.error()));
    r.conflicts = std::move(*conflicts);
    return r;
  }
  r.success = true;
  // run_raw does not check the encoding, hence the lossy copy. The search relies on the C locale
  // that run_raw sets, as git translates this word otherwise.
  r.fast_forward = utf8_lossy(run->out).find("Fast-forward") != std::string::npos;
  if (!r.fast_forward) {
    // Records where HEAD stands now. If this lookup fails the pull still counts as successful, and
    // merge_commit is left as it was.
    if (auto head = run_git(repo, {"rev-parse", "HEAD"}))
      r.merge_commit = std::string(trim(*head));
  }
  return r;
}

// Picks lines such as "! [rejected] main -> main (fetch first)"; "[remote rejected]" matches too.
// Git's general "failed to push" line does not.
std::vector<std::string> rejected_lines(std::string_view err) {
  std::vector<std::string> out;
  for_each_line(err, [&](std::string_view line) {
    if (line.find("rejected") != std::string_view::npos)
      out.emplace_back(trim(line));
  });
  return out;
}

Result<GitPushResult> push_detailed(std::string_view repo, const std::string& remote,
                                    const std::string& branch, bool force) {
  Args args{"push", remote, branch};
  // Unlike a plain --force, this lets git refuse when the remote branch has moved away from what
  // the local tracking ref recorded.
  if (force)
    args.push_back("--force-with-lease");
  auto run = run_raw(repo, args);
  if (!run)
    return std::unexpected(std::move(run.error()));
  // Git writes the ref report of a push to stderr, on success as well, so both outcomes are read
  // from there.
  const std::string err = utf8_lossy(run->err);
  GitPushResult r;
  if (!run->success()) {
    r.rejected = rejected_lines(err);
    return r;
  }
  r.success = true;
  r.new_branch = err.find("new branch") != std::string::npos;
  return r;
}

// --no-edit accepts the prepared message; without it git could start an editor. A merge stopped by
// conflicts is not aborted here and stays in progress.
Result<GitMergeResult> merge(std::string_view repo, const std::string& branch) {
  return merge_like(repo, {"merge", "--no-edit", branch});
}

Result<GitMergeResult> rebase(std::string_view repo, const std::string& onto) {
  return merge_like(repo, {"rebase", onto});
}

} // namespace tarn::git
