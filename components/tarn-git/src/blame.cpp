// Blame: the porcelain reader. Git gives a commit's author and time only at the first group of
// lines from that commit, so they are kept per hash for the later groups.
#include <unordered_map>

#include "tarn/git/log.hpp"
#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

// An empty string passes, so the caller checks the length first.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

struct CommitInfo {
  std::string author;
  std::string time;
};

} // namespace

Result<std::vector<GitBlameLine>> parse_blame(std::string_view text) {
  std::vector<GitBlameLine> lines;
  std::unordered_map<std::string, CommitInfo> commits;
  // The latest header's hash and line number, held until the tab line that carries the source
  // text.
  std::string hash;
  std::uint64_t number = 0;
  std::optional<GitError> error;
  for_each_line(text, [&](std::string_view line) {
    // for_each_line cannot be stopped early, so after the first error the remaining lines are
    // passed over and that error is the one returned.
    if (error)
      return;
    // Tested before the keywords: source text always follows a tab, so code that itself begins
    // with "author " is not taken for a header field.
    if (!line.empty() && line[0] == '\t') {
      GitBlameLine b{hash, {}, {}, number, std::string(line.substr(1))};
      if (auto it = commits.find(hash); it != commits.end()) {
        b.author = it->second.author;
        b.date = it->second.time;
      }
      lines.push_back(std::move(b));
    } else if (line.starts_with("author ")) {
      // The trailing space in the prefix keeps "author-mail" and "author-time" out of this branch.
      commits[hash].author = std::string(line.substr(7));
    } else if (line.starts_with("author-time ")) {
      commits[hash].time = std::string(line.substr(12));
    } else {
      auto words = split_white(line);
      // In "<hash> 12 15 3" the third word, 15, is the line's number in the blamed file; 12 is its
      // number in the commit's own version. Other header fields, such as "summary", fail the hex
      // test and are skipped.
      if (words.size() < 3 || words[0].size() < 7 || !all_hex(words[0]))
        return;
      auto n = parse_unsigned(words[2]);
      if (!n) {
        error = GitError::parse("invalid line number: " + std::string(words[2]));
        return;
      }
      hash = std::string(words[0]);
      number = *n;
    }
  });
  if (error)
    return std::unexpected(std::move(*error));
  return lines;
}

Result<std::vector<GitBlameLine>> blame(std::string_view repo, const std::string& file) {
  // The "--" makes git read a file name starting with a dash as a path.
  auto out = run_git(repo, {"blame", "--porcelain", "--", file});
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_blame(*out);
}

} // namespace tarn::git
