// Commit history: the plain list and the detailed list (parents, e-mail, change counts), and
// blame. Each is one git argument list plus a reader of its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

struct GitLogEntry {
  std::string hash;
  std::string message;
  std::string author;
  std::string date;
  std::optional<std::vector<std::string>> parent_hashes;
  std::optional<std::string> email;
  std::optional<std::uint32_t> files_changed;
  std::optional<std::uint32_t> insertions;
  std::optional<std::uint32_t> deletions;
  bool operator==(const GitLogEntry&) const = default;
};

Args log_args(std::uint32_t count);
Args log_detailed_args(std::uint32_t count);
// Groups of five lines (hash, short hash, author, date, subject); a short last group is dropped.
std::vector<GitLogEntry> parse_log(std::string_view text);
// Six header lines per commit, then an optional stat line found by looking ahead.
std::vector<GitLogEntry> parse_log_detailed(std::string_view text);

Result<std::vector<GitLogEntry>> log(std::string_view repo, std::uint32_t count);
Result<std::vector<GitLogEntry>> log_detailed(std::string_view repo, std::uint32_t count);

struct GitBlameLine {
  std::string commit_hash;
  std::string author;
  std::string date; // author-time, seconds since the epoch as git prints it
  std::uint64_t line_number = 0;
  std::string line_text;
  bool operator==(const GitBlameLine&) const = default;
};

// Reads `blame --porcelain` output. A header whose line number is not a number fails the whole
// read with a Parse error.
Result<std::vector<GitBlameLine>> parse_blame(std::string_view text);
Result<std::vector<GitBlameLine>> blame(std::string_view repo, const std::string& file);

} // namespace tarn::git
