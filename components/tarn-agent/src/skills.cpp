// Skills: the built-in bodies and the workspace overrides.
#include "tarn/agent/skills.hpp"

#include <cstdint>

#include "tarn/agent/tools/helpers.hpp"
#include "tarn/json/take_chars.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/files/confined.hpp"

namespace tarn::agent {

namespace fs = std::filesystem;

const std::vector<Skill>& builtin_skills() {
  static const std::vector<Skill> skills = {
      {"ponytail", "Laziest senior dev: do the LEAST that fully works. YAGNI; delete > add; no "
                   "speculative abstraction; prefer boring, proven solutions; question whether "
                   "the task is even needed before doing it."},
      {"tolvenar-guidelines", "Read before write; test before refactor; take small reversible "
                              "steps; verify each step empirically; keep the change minimal and "
                              "observable."},
  };
  return skills;
}

namespace {

// The override text of one skill, when the file may be read: a regular file of at most 1 MiB
// whose real path lies inside the root, opened beneath it without blocking.
std::optional<std::string> read_skill_file(const fs::path& real_root, const std::string& below) {
  auto path = workspace::confine(real_root.native(), below);
  if (!path)
    return std::nullopt;
  auto file = workspace::open_for_reading(*path);
  if (!file)
    return std::nullopt;
  auto bytes = read_capped_file(*file, kMaxSkillFileBytes);
  if (!bytes || !valid_utf8(*bytes))
    return std::nullopt;
  return bytes;
}

std::string skill_body(std::string_view text) {
  std::string_view body = text;
  if (text.starts_with("---")) {
    const auto close = text.find("\n---", 3);
    if (close != std::string_view::npos)
      body = text.substr(close + 4);
  }
  return json::take_chars(text::trim_white_space(body), kSkillBodyChars);
}

} // namespace

std::vector<Skill> load_skills(const fs::path& root) {
  std::vector<Skill> skills = builtin_skills();
  std::error_code ec;
  // An empty root looks the files up from the current folder.
  const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
  if (ec)
    return skills;
  for (auto& skill : skills) {
    if (auto text = read_skill_file(real_root, "agents/skills/" + skill.name + "/SKILL.md"))
      skill.body = skill_body(*text);
  }
  return skills;
}

} // namespace tarn::agent
