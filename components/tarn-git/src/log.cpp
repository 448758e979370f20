// The two history readers.
#include "tarn/git/log.hpp"

#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

// Fills the counts from a stat line ("3 files changed, 10 insertions(+), 2 deletions(-)").
void read_stat(std::string_view line, GitLogEntry& e) {
  // Every comma part is matched by word rather than by position, because git leaves out a count
  // that is zero. "1 file changed, 3 deletions(-)" sets files_changed to 1 and deletions to 3, and
  // insertions keeps no value.
  for (std::string_view part : split_n(line, ',', SIZE_MAX)) {
    part = trim(part);
    std::optional<std::uint32_t>* field = nullptr;
    if (part.find("file") != std::string_view::npos)
      field = &e.files_changed;
    else if (part.find("insertion") != std::string_view::npos)
      field = &e.insertions;
    else if (part.find("deletion") != std::string_view::npos)
      field = &e.deletions;
    if (!field)
      continue;
    auto words = split_white(part);
    if (words.empty())
      continue;
    // The number is the first word of the part. One that does not parse or exceeds UINT32_MAX
    // leaves the field unset, so the cast cannot truncate.
    if (auto n = parse_unsigned(words[0], UINT32_MAX))
      *field = static_cast<std::uint32_t>(*n);
  }
}

} // namespace

// Five lines for each commit, in the order parse_log indexes them: hash, short hash, author, date,
// subject. %s is a single line, which keeps the group size fixed.
Args log_args(std::uint32_t count) {
  return {"log", "--format=%H%n%h%n%an%n%aI%n%s", "-" + std::to_string(count)};
}

Args log_detailed_args(std::uint32_t count) {
  return {"log", "--format=%H%n%P%n%s%n%an%n%ae%n%aI", "--shortstat", "-" + std::to_string(count)};
}

std::vector<GitLogEntry> parse_log(std::string_view text) {
  std::vector<GitLogEntry> entries;
  std::string_view group[5];
  std::size_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    group[n++] = line;
    if (n < 5)
      return;
    // A group counts only once its fifth line is in; an incomplete one at the end of the text is
    // dropped. The short hash in group[1] is not used.
    n = 0;
    entries.push_back({std::string(group[0]), std::string(group[4]), std::string(group[2]),
                       std::string(group[3])});
  });
  return entries;
}

std::vector<GitLogEntry> parse_log_detailed(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<GitLogEntry> entries;
  std::size_t i = 0;
  // Yields an empty view past the end, so a record cut short gets empty fields instead of a read
  // out of bounds.
  auto next = [&]() -> std::string_view {
    return i < lines.size() ? lines[i++] : std::string_view();
  };
  while (i < lines.size() && !lines[i].empty()) {
    GitLogEntry e;
    e.hash = std::string(lines[i++]);
    // Declarators are initialised from left to right, so this order must stay that of the lines in
    // log_detailed_args.
    std::string_view parents = next(), subject = next(), author = next(), email = next(),
                     date = next();
    e.message = std::string(subject);
    e.author = std::string(author);
    e.date = std::string(date);
    // A root commit has a blank parents line; it gets an empty list here, not a missing one.
    e.parent_hashes.emplace();
    for (auto p : split_white(parents))
      e.parent_hashes->emplace_back(p);
    if (!email.empty())
      e.email = std::string(email);
    // Look ahead for the stat line, passing over the blank line git prints before it.
    while (i < lines.size()) {
      std::string_view peek = lines[i];
      if (peek.empty()) {
        ++i;
        continue;
      }
      if (peek.find("file") != std::string_view::npos &&
          peek.find("changed") != std::string_view::npos) {
        ++i;
        read_stat(peek, e);
      }
      // Any other text is the next commit's hash, left unread for the outer loop. A hexadecimal
      // hash can contain neither word of the test above.
      break;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<GitLogEntry>> log(std::string_view repo, std::uint32_t count) {
  auto out = run_git(repo, log_args(count));
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_log(*out);
}

Result<std::vector<GitLogEntry>> log_detailed(std::string_view repo, std::uint32_t count) {
  auto out = run_git(repo, log_detailed_args(count));
  if (!out)
    return std::unexpected(std::move(out.error()));
  return parse_log_detailed(*out);
}

} // namespace tarn::git
