// The agent's two skills (named working principles the thinking pre-pass applies), each with a
// built-in instruction that a workspace may replace with agents/skills/<name>/SKILL.md.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarn::agent {

inline constexpr std::size_t kSkillBodyChars = 1500;
inline constexpr std::uintmax_t kMaxSkillFileBytes = std::uintmax_t{1} << 20;

struct Skill {
  std::string name;
  std::string body;
  bool operator==(const Skill&) const = default;
};

// The built-in skills, in order.
const std::vector<Skill>& builtin_skills();

// Both skills for a run in `root`. A SKILL.md replaces a body only when it is a regular file of at
// most 1 MiB, valid UTF-8, whose real path lies inside the root's real path; its front matter
// ("---" ... "\n---") is skipped, the rest trimmed and cut to 1500 characters. Never fails.
std::vector<Skill> load_skills(const std::filesystem::path& root);

} // namespace tarn::agent
