// Branches, tags and the stash: the listings with their readers, and the operations that take
// names. The readers are tolerant: lines that do not fit are skipped, unreadable counts are 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/git/runner.hpp"

namespace tarn::git {

struct GitBranchEntry {
  std::string name;
  bool current = false;
  bool remote = false;
  bool operator==(const GitBranchEntry&) const = default;
};

struct GitBranch {
  std::string name;
  bool is_remote = false;
  bool is_current = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::string last_commit;
  bool operator==(const GitBranch&) const = default;
};

inline constexpr std::string_view kBranchFormat =
    "--format=%(HEAD)|%(refname:short)|%(upstream:short)|%(upstream:track)|%(objectname:short)|%("
    "subject)";

// `branch -a` lines: "->" lines dropped, "remotes/" stripped.
std::vector<GitBranchEntry> branch_entries(std::string_view text);
// Lines of the formatted listing.
std::vector<GitBranch> parse_branches(std::string_view text);
// Ahead and behind counts from a track text such as "[ahead 2, behind 1]".
std::pair<std::uint32_t, std::uint32_t> parse_track(std::string_view track);

Result<std::vector<GitBranchEntry>> branches(std::string_view repo);
Result<std::vector<GitBranch>> list_branches(std::string_view repo, bool all);
Result<void> create_branch(std::string_view repo, const std::string& name,
                           const std::optional<std::string>& start_point);
Result<void> checkout_file(std::string_view repo, const std::string& treeish,
                           const std::vector<std::string>& files);

struct GitTag {
  std::string name;
  std::string hash;
  std::optional<std::string> message;
  bool operator==(const GitTag&) const = default;
};

inline constexpr std::string_view kTagFormat =
    "--format=%(objectname:short)\t%(refname:short)\t%(subject)";

std::vector<GitTag> tag_entries(std::string_view text);
Result<void> create_tag(std::string_view repo, const std::string& name,
                        const std::optional<std::string>& message);
Result<std::vector<GitTag>> list_tags(std::string_view repo);

enum class StashAction { Push, Pop, List, Drop };
// The action named by its exact word ("push", "pop", "list", "drop").
std::optional<StashAction> stash_action(std::string_view word);

struct GitStashEntry {
  std::uint64_t index = 0;
  std::string branch;
  std::string message;
  std::string date;
  bool operator==(const GitStashEntry&) const = default;
};

// Groups of three lines: selector, reflog subject, author date.
std::vector<GitStashEntry> parse_stash_list(std::string_view text);
// "stash@{N}".
std::string stash_selector(std::uint64_t index);

Result<std::string> stash(std::string_view repo, StashAction action,
                          const std::optional<std::string>& message);
Result<std::vector<GitStashEntry>> stash_list(std::string_view repo);

} // namespace tarn::git
